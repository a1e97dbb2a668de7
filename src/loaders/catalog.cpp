/*
 * Builds the dataset table from literals on each call, so callers own their rows and can change
 * them without affecting a later call. Bit sets shared by several rows are combined once, before
 * the table, by a small helper; sets used by one row are combined in place. The rows are
 * positional, so their meaning rests on the member order of DatasetInfo, and the two must change
 * together.
 */
#include "loaders/catalog.hpp"

#include <initializer_list>

namespace tarvik {

namespace {

// Combines scoped enum members, which have no built-in | operator, by going through their integer
// values. An empty list gives 0, the value of NONE, and a repeated flag changes nothing. Flag
// should be an enum over std::uint32_t, as Feature and Temporal are; a wider one would lose its
// high bits in the casts.
template <class Flag>
Flag flags(std::initializer_list<Flag> set) {
    std::uint32_t bits = 0;
    for (Flag f : set) bits |= static_cast<std::uint32_t>(f);
    // The value need not match a named member: with a fixed underlying type, an enum can hold
    // every value of that type.
    return static_cast<Flag>(bits);
}

}  // namespace

// Each row fills the thirteen members of DatasetInfo in declaration order. The compiler rejects a
// swap between different enum types, but the four strings before the access value (versioning,
// source, field documentation, license) can trade places unnoticed.
std::vector<DatasetInfo> dataset_catalog() {
    using F = Feature;
    using T = Temporal;
    const Temporal snapshot = T::SNAPSHOT;
    // 1 | 2 = 3, which equals neither SNAPSHOT nor HISTORICAL, so a reader has to test the bits
    // with a mask instead of comparing for equality.
    const Temporal snapshot_history = flags({T::SNAPSHOT, T::HISTORICAL});
    // 128 | 256 = 384, shared by the hazard overlay rows.
    const Feature hazard = flags({F::SEVERITY, F::HAZARD_PROB});
    const std::string openflights = "https://openflights.org/data.html";

    // Row order is what callers see, so a new row placed anywhere but last shifts the index of
    // those after it. The osm row's seven features add up to 1 + 2 + 4 + 8 + 16 + 32 + 64 = 127.
    return {
        {"osm", "OpenStreetMap (road network)", DatasetKind::NETWORK, Domain::ROAD,
         flags({F::NODE_COORDS, F::EDGE_GEOMETRY, F::CAPACITY, F::LANES, F::SPEED, F::ROAD_CLASS, F::ONEWAY}),
         Geometry::LINE, snapshot, Coverage::GLOBAL, "extract_date", "https://download.geofabrik.de/",
         "https://wiki.openstreetmap.org/wiki/Map_features", "ODbL 1.0", Access::BYO},
        {"tiger", "US Census TIGER/Line boundaries", DatasetKind::BOUNDARY, Domain::ADMINISTRATIVE, F::NONE,
         Geometry::POLYGON, snapshot, Coverage::US, "vintage_year",
         "https://www.census.gov/geographies/mapping-files/time-series/geo/tiger-line-file.html",
         "https://www.census.gov/programs-surveys/geography/technical-documentation/complete-technical-documentation/"
         "tiger-geo-line.html",
         "public domain (US federal)", Access::BYO},
        {"nfhl", "FEMA National Flood Hazard Layer", DatasetKind::HAZARD_OVERLAY, Domain::FLOOD, hazard,
         Geometry::POLYGON, snapshot, Coverage::US, "effective_date",
         "https://www.fema.gov/flood-maps/national-flood-hazard-layer",
         "https://www.fema.gov/flood-maps/tools-resources/flood-map-products/national-flood-hazard-layer",
         "public domain (US federal)", Access::FETCHER},
        {"shakemap", "USGS ShakeMap / ComCat", DatasetKind::HAZARD_OVERLAY, Domain::EARTHQUAKE, hazard,
         Geometry::POLYGON, snapshot_history, Coverage::GLOBAL, "event_id+version",
         "https://earthquake.usgs.gov/data/shakemap/", "https://earthquake.usgs.gov/data/comcat/",
         "public domain (US federal)", Access::FETCHER},
        {"usdm", "US Drought Monitor", DatasetKind::HAZARD_OVERLAY, Domain::DROUGHT, hazard, Geometry::POLYGON,
         snapshot_history, Coverage::US, "weekly_date", "https://droughtmonitor.unl.edu/",
         "https://droughtmonitor.unl.edu/DmData/GISData.aspx", "public domain (US gov / NDMC)", Access::FETCHER},
        {"nri", "FEMA National Risk Index", DatasetKind::HAZARD_OVERLAY, Domain::MULTI_HAZARD, hazard,
         Geometry::POLYGON, T::ANNUALIZED, Coverage::US, "release_version", "https://hazards.fema.gov/nri/",
         "https://hazards.fema.gov/nri/data-resources", "public domain (US federal)", Access::FETCHER},
        {"gridsfm", "Microsoft Research US Transmission Grid (GridSFM)", DatasetKind::NETWORK, Domain::POWER,
         flags({F::NODE_COORDS, F::CAPACITY}), Geometry::POINT, snapshot, Coverage::US, "hour_snapshot",
         "https://huggingface.co/datasets/microsoft/GridSFM_US_power_grid", "https://github.com/microsoft/gridsfm",
         "MIT", Access::FETCHER},
        {"opfdata", "OPFData (DeepMind synthetic AC-OPF power grids)", DatasetKind::NETWORK, Domain::POWER,
         F::CAPACITY, Geometry::NONE, snapshot, Coverage::NONE, "release+case_name",
         "https://github.com/google-deepmind/opfdata", "https://arxiv.org/abs/2406.07234", "CC BY 4.0 (synthetic)",
         Access::FETCHER},
        {"caida", "CAIDA Internet Topology Data Kit (ITDK)", DatasetKind::NETWORK, Domain::INTERNET, F::NODE_COORDS,
         Geometry::POINT, snapshot_history, Coverage::GLOBAL, "release_month",
         "https://www.caida.org/catalog/datasets/internet-topology-data-kit/",
         "https://publicdata.caida.org/datasets/topology/ark/ipv4/itdk/",
         "CAIDA Acceptable Use Agreement (restricted)", Access::BYO},
        {"openflights", "OpenFlights air network (airports + routes)", DatasetKind::NETWORK, Domain::AIR,
         F::NODE_COORDS, Geometry::POINT, snapshot, Coverage::GLOBAL, "repo_commit", openflights, openflights,
         "ODbL 1.0 (attribute OpenFlights)", Access::FETCHER},
        {"gtfs", "GTFS Schedule (static transit feed)", DatasetKind::NETWORK, Domain::TRANSIT,
         flags({F::NODE_COORDS, F::CAPACITY, F::SPEED}), Geometry::POINT, snapshot_history, Coverage::GLOBAL,
         "feed_version", "https://mobilitydatabase.org/", "https://gtfs.org/schedule/reference/",
         "per-feed (record from source portal)", Access::FETCHER},
        {"t100", "BTS T-100 Segment (air carrier traffic)", DatasetKind::ATTRIBUTE_OVERLAY, Domain::AIR, F::CAPACITY,
         Geometry::NONE, T::HISTORICAL, Coverage::US, "year_month",
         "https://www.transtats.bts.gov/DatabaseInfo.asp?QO_VQ=EEE",
         "https://www.transtats.bts.gov/Fields.asp?gnoyr_VQ=FMG", "public domain (US federal)", Access::BYO},
    };
}

}  // namespace tarvik
