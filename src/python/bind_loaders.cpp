/*
 * Brings dataset loaders to Python: OSM roads with their tags and the confidence and capacity
 * estimated from them, then power, air, internet and transit networks, and a catalog describing
 * datasets. Loaded graphs move into shared ownership and are returned alone or in a tuple beside
 * their tags or capacities. The OSM loaders release the interpreter lock for the load; the network
 * loaders build their tuple inside the bound call and so need the lock there. Classes used as
 * default arguments have to be registered before the functions that use them.
 */
#include <pybind11/stl.h>

#include <memory>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "core/graph.hpp"
#include "loaders/caida_itdk.hpp"
#include "loaders/capacity.hpp"
#include "loaders/catalog.hpp"
#include "loaders/confidence.hpp"
#include "loaders/edge_metadata.hpp"
#include "loaders/gridsfm.hpp"
#include "loaders/gtfs.hpp"
#include "loaders/network_load.hpp"
#include "loaders/openflights.hpp"
#include "loaders/opfdata.hpp"
#include "loaders/osm.hpp"
#include "python/bindings.hpp"

namespace tarvik::py_bind {

namespace {

std::shared_ptr<ArrayGraph> osm_graph(const std::string& path, const SpeedTable& speeds) {
    // bidirectional is fixed to true here; from Python, load_osm_graph_with_metadata is the loader
    // that lets the caller choose it. The braces fill the fields by position, so they must follow
    // the member order of OSMConfig.
    OSMConfig cfg{path, speeds, true};
    return std::make_shared<ArrayGraph>(load_osm_graph(cfg));
}

std::tuple<std::shared_ptr<ArrayGraph>, EdgeMetadata> osm_graph_with_metadata(const std::string& path,
                                                                             const SpeedTable& speeds,
                                                                             bool bidirectional) {
    OSMConfig cfg{path, speeds, bidirectional};
    OSMLoadResult r = load_osm_graph_with_labels(cfg);
    // Both members are moved out of r, a local that is not read again, so neither the graph nor
    // its tags are copied. They travel together because the tag values are stored in the edge
    // order of this graph.
    return {std::make_shared<ArrayGraph>(std::move(r.graph)), std::move(r.metadata)};
}

std::string metadata_repr(const EdgeMetadata& md) {
    std::string s = "EdgeMetadata(keys=[";
    for (std::size_t i = 0; i < md.keys.size(); ++i) {
        // The separator goes before each key but the first: no keys give EdgeMetadata(keys=[]),
        // and bridge with highway gives EdgeMetadata(keys=['bridge', 'highway']).
        if (i) s += ", ";
        s += "'" + md.keys[i] + "'";
    }
    return s + "])";
}

}  // namespace

void bind_block_31(py::module_& m) {
    py::class_<EdgeConfidence>(m, "EdgeConfidence")
        .def_readonly("scores", &EdgeConfidence::scores)
        .def("weight_multiplier", &EdgeConfidence::weight_multiplier, py::arg("edge_index"));
    // EdgeMetadata is registered in bind_block_37, which may run later: argument types are looked
    // up at the call, and only the signature text in the docstring depends on the order. Pass the
    // metadata loaded with this same graph, because its values follow that graph's CSR edge order.
    m.def("estimate_osm_confidence", &estimate_osm_confidence, py::arg("graph").none(false),
          py::arg("metadata").none(false), "Estimate per-edge confidence from OSM metadata heuristics");
    m.def("confidence_from_array", &confidence_from_array, py::arg("values"), "Create EdgeConfidence from a flat array");
}

void bind_block_37(py::module_& m) {
    py::class_<SpeedProfile>(m, "SpeedProfile").def_static("car", &SpeedProfile::car);

    py::class_<OSMConfig>(m, "OSMConfig")
        .def(py::init<>())
        .def_readwrite("pbf_path", &OSMConfig::pbf_path)
        .def_readwrite("speed_profile", &OSMConfig::speed_profile)
        .def_readwrite("bidirectional", &OSMConfig::bidirectional);

    // Python passes the path and speeds directly and osm_graph builds the OSMConfig from them, so
    // an OSMConfig object is not accepted here. The lock is taken back before the shared pointer
    // is wrapped for Python.
    m.def("load_osm_graph", &osm_graph, py::arg("pbf_path"), py::arg("speed_profile"),
          py::call_guard<release_lock>(), "Load a road network from an OSM .pbf file");

    // get and indexing differ on an absent key: get('toll') gives an empty list, while md['toll']
    // raises KeyError. has and the in operator both answer through md.has.
    py::class_<EdgeMetadata>(m, "EdgeMetadata")
        .def_property_readonly(
            "keys", [](const EdgeMetadata& md) { return md.keys; },
            "Available tag keys, e.g. ['bridge', 'highway', 'lanes', 'maxspeed', 'name', ...].")
        .def(
            "get", [](const EdgeMetadata& md, const std::string& key) { return md.get(key); }, py::arg("key"),
            "Per-edge values for `key` in CSR edge order (empty string where the tag is absent on that edge). "
            "Returns an empty list if no edge carries the key.")
        .def("has", [](const EdgeMetadata& md, const std::string& key) { return md.has(key); }, py::arg("key"))
        .def("__contains__", [](const EdgeMetadata& md, const std::string& key) { return md.has(key); },
             py::arg("key"))
        .def(
            "__getitem__",
            [](const EdgeMetadata& md, const std::string& key) {
                // The lookup below does not fail for an unknown key, so this check has to come
                // first.
                if (!md.has(key)) throw py::key_error(key);
                return md.get(key);
            },
            py::arg("key"))
        .def("__repr__", &metadata_repr);

    // car() is called once, while the module is set up, and its converted value serves later calls
    // that leave speed_profile out.
    m.def("load_osm_graph_with_metadata", &osm_graph_with_metadata, py::arg("pbf_path"),
          py::arg("speed_profile") = SpeedProfile::car(), py::arg("bidirectional") = true,
          py::call_guard<release_lock>(),
          "Load an OSM .pbf, returning (Graph, EdgeMetadata). The metadata preserves per-edge OSM tags (highway, "
          "lanes, maxspeed, name, surface, bridge, tunnel, ref) in CSR edge order, aligned with Graph.to_coo().");

    // The plain constructor and hcm() are separate starting points; estimate_capacity uses hcm()
    // when no config is given. That default is converted as the function is defined, so this class
    // is registered first.
    py::class_<CapacityConfig>(m, "CapacityConfig")
        .def(py::init<>())
        .def_readwrite("per_lane_capacity", &CapacityConfig::per_lane_capacity,
                       "PCE/hour/lane by OSM highway class (overridable / sweepable).")
        .def_readwrite("default_lanes", &CapacityConfig::default_lanes,
                       "Assumed lane count by highway class when the `lanes` tag is absent.")
        .def_readwrite("fallback_capacity", &CapacityConfig::fallback_capacity, "Capacity for unmapped highway classes.")
        .def_static("hcm", &CapacityConfig::hcm,
                    "Citable HCM-style defaults (motorway ~2200 down to service ~400 PCE/h/lane).");

    m.def("estimate_capacity", &estimate_capacity, py::arg("metadata").none(false),
          py::arg("config").none(false) = CapacityConfig::hcm(),
          "Per-edge capacity (PCE/hour) in CSR edge order (aligned with Graph.to_coo()): lanes x "
          "per-lane-capacity(highway class). Feed the result into fragility ranking as an edge_capacity array. "
          "The constants are a disclosed, sweepable assumption.");
}

// --- dataset catalog and network loaders ---------------------------------------------------

namespace {

// (Graph, capacities): the graph changes to shared ownership without a copy.
py::tuple network_tuple(NetworkLoadResult r) {
    // r is taken by value so that its graph can be moved out; r.graph is empty afterwards, while
    // r.capacity is untouched. This step creates Python objects and must run with the interpreter
    // lock held, so a call_guard on a loader that ends here would break it.
    py::object graph = py::cast(std::shared_ptr<ArrayGraph>(std::move(r.graph)));
    // An empty capacity, as from OpenFlights, is still passed on, so callers can unpack two items
    // either way.
    return py::make_tuple(std::move(graph), py::cast(r.capacity));
}

py::tuple openflights_tuple(const std::string& airports, const std::string& routes, bool collapse_parallel,
                            bool drop_codeshare) {
    return network_tuple(load_openflights_network(airports, routes, collapse_parallel, drop_codeshare));
}

// (Graph, capacities, IATA code per node).
py::tuple openflights_tuple_with_codes(const std::string& airports, const std::string& routes, bool collapse_parallel,
                                       bool drop_codeshare) {
    // The loader fills this through the pointer, so it may be converted only after network_tuple
    // has returned.
    std::vector<std::string> codes;
    py::tuple pair =
        network_tuple(load_openflights_network(airports, routes, collapse_parallel, drop_codeshare, &codes));
    // Reuses the two Python objects already made, adding references instead of converting the
    // graph and capacities again.
    return py::make_tuple(pair[0], pair[1], py::cast(codes));
}

}  // namespace

void bind_block_42(py::module_& m) {
    // The enums in this block do not export their values, so Python reaches them through the type,
    // as in DatasetKind.NETWORK. A new C++ enumerator needs its own value line, or it reaches
    // Python without a name.
    py::enum_<DatasetKind>(m, "DatasetKind")
        .value("NETWORK", DatasetKind::NETWORK)
        .value("BOUNDARY", DatasetKind::BOUNDARY)
        .value("HAZARD_OVERLAY", DatasetKind::HAZARD_OVERLAY)
        .value("ATTRIBUTE_OVERLAY", DatasetKind::ATTRIBUTE_OVERLAY);
    py::enum_<Domain>(m, "Domain")
        .value("GENERIC", Domain::GENERIC)
        .value("ADMINISTRATIVE", Domain::ADMINISTRATIVE)
        .value("ROAD", Domain::ROAD)
        .value("POWER", Domain::POWER)
        .value("INTERNET", Domain::INTERNET)
        .value("AIR", Domain::AIR)
        .value("TRANSIT", Domain::TRANSIT)
        .value("FLOOD", Domain::FLOOD)
        .value("WILDFIRE", Domain::WILDFIRE)
        .value("EARTHQUAKE", Domain::EARTHQUAKE)
        .value("HURRICANE", Domain::HURRICANE)
        .value("TORNADO", Domain::TORNADO)
        .value("DROUGHT", Domain::DROUGHT)
        .value("MULTI_HAZARD", Domain::MULTI_HAZARD);
    py::enum_<Geometry>(m, "Geometry")
        .value("NONE", Geometry::NONE)
        .value("POINT", Geometry::POINT)
        .value("LINE", Geometry::LINE)
        .value("POLYGON", Geometry::POLYGON)
        .value("RASTER", Geometry::RASTER);
    // Flag sets: ordering only, no bitwise operators (a scoped enum gets none from arithmetic()).
    py::enum_<Temporal>(m, "Temporal", py::arithmetic())
        .value("NONE", Temporal::NONE)
        .value("SNAPSHOT", Temporal::SNAPSHOT)
        .value("HISTORICAL", Temporal::HISTORICAL)
        .value("ANNUALIZED", Temporal::ANNUALIZED);
    py::enum_<Coverage>(m, "Coverage")
        .value("NONE", Coverage::NONE)
        .value("US", Coverage::US)
        .value("GLOBAL", Coverage::GLOBAL);
    py::enum_<Access>(m, "Access")
        .value("FETCHER", Access::FETCHER)
        .value("BYO", Access::BYO)
        .value("BUNDLED", Access::BUNDLED);
    // A set of several flags is a value with no named member. Without bitwise operators on the
    // Python enum, test a flag through integers: int(info.features) & int(Feature.CAPACITY).
    py::enum_<Feature>(m, "Feature", py::arithmetic())
        .value("NONE", Feature::NONE)
        .value("NODE_COORDS", Feature::NODE_COORDS)
        .value("EDGE_GEOMETRY", Feature::EDGE_GEOMETRY)
        .value("CAPACITY", Feature::CAPACITY)
        .value("LANES", Feature::LANES)
        .value("SPEED", Feature::SPEED)
        .value("ROAD_CLASS", Feature::ROAD_CLASS)
        .value("ONEWAY", Feature::ONEWAY)
        .value("SEVERITY", Feature::SEVERITY)
        .value("HAZARD_PROB", Feature::HAZARD_PROB);

    // Enum fields read as views into the row that keep it alive.
    py::class_<DatasetInfo>(m, "DatasetInfo")
        .def_readonly("id", &DatasetInfo::id)
        .def_readonly("name", &DatasetInfo::name)
        .def_readonly("kind", &DatasetInfo::kind)
        .def_readonly("domain", &DatasetInfo::domain)
        .def_readonly("features", &DatasetInfo::features)
        .def_readonly("geometry", &DatasetInfo::geometry)
        .def_readonly("temporal", &DatasetInfo::temporal)
        .def_readonly("coverage", &DatasetInfo::coverage)
        .def_readonly("versioning", &DatasetInfo::versioning)
        .def_readonly("source_url", &DatasetInfo::source_url)
        .def_readonly("field_docs_url", &DatasetInfo::field_docs_url)
        .def_readonly("license", &DatasetInfo::license)
        .def_readonly("access", &DatasetInfo::access);

    m.def("dataset_catalog", &dataset_catalog,
          "The catalog of natively-supported datasets, as a list of DatasetInfo. Pure metadata; the Python "
          "tarvik.datasets layer annotates runtime availability.");
}

void bind_block_42_power(py::module_& m) {
    // The loader's result is a temporary handed straight to network_tuple, so its graph is moved
    // and not copied.
    m.def(
        "load_gridsfm_network", [](const std::string& path) { return network_tuple(load_gridsfm_network(path)); },
        py::arg("model_json_path"), "Load a GridSFM power-grid model JSON -> (Graph, capacity in MVA).");
    m.def(
        "load_opfdata_graph", [](const std::string& path) { return network_tuple(load_opfdata_graph(path)); },
        py::arg("json_path"), "Load an OPFData example JSON -> (Graph, capacity in MVA).");
}

void bind_block_42_configs(py::module_& m) {
    py::enum_<ItdkLinkExpansion>(m, "ItdkLinkExpansion")
        .value("CLIQUE", ItdkLinkExpansion::CLIQUE)
        .value("STAR", ItdkLinkExpansion::STAR);
    // Python creates this without arguments and then sets the attributes; load_caida_itdk reads
    // them at the call, so they can be set in any order before it.
    py::class_<ItdkConfig>(m, "ItdkConfig")
        .def(py::init<>())
        .def_readwrite("nodes_path", &ItdkConfig::nodes_path)
        .def_readwrite("links_path", &ItdkConfig::links_path)
        .def_readwrite("nodes_geo_path", &ItdkConfig::nodes_geo_path)
        .def_readwrite("expansion", &ItdkConfig::expansion)
        .def_readwrite("drop_placeholder_nodes", &ItdkConfig::drop_placeholder_nodes);

    py::class_<GtfsCapacityModel>(m, "GtfsCapacityModel")
        .def(py::init<>())
        .def_readwrite("bus", &GtfsCapacityModel::bus)
        .def_readwrite("tram", &GtfsCapacityModel::tram)
        .def_readwrite("subway", &GtfsCapacityModel::subway)
        .def_readwrite("rail", &GtfsCapacityModel::rail)
        .def_readwrite("ferry", &GtfsCapacityModel::ferry)
        .def_readwrite("lift", &GtfsCapacityModel::lift)
        .def_readwrite("other", &GtfsCapacityModel::other);
    // Reading capacity_model gives a reference into the config, so config.capacity_model.bus = x
    // changes the config in place, and the view keeps the config alive.
    py::class_<GtfsConfig>(m, "GtfsConfig")
        .def(py::init<>())
        .def_readwrite("dir", &GtfsConfig::dir)
        .def_readwrite("capacity_model", &GtfsConfig::capacity_model)
        .def_readwrite("window_hours", &GtfsConfig::window_hours);
}

void bind_block_42_tail(py::module_& m) {
    m.def("load_openflights_network", &openflights_tuple, py::arg("airports_path"), py::arg("routes_path"),
          py::arg("collapse_parallel") = true, py::arg("drop_codeshare") = true,
          "Load OpenFlights airports.dat + routes.dat -> (Graph, empty capacity).");
    // Takes the same arguments and defaults as load_openflights_network but returns three items,
    // so code that unpacks two must stay with the other one.
    m.def("load_openflights_network_ex", &openflights_tuple_with_codes, py::arg("airports_path"),
          py::arg("routes_path"), py::arg("collapse_parallel") = true, py::arg("drop_codeshare") = true,
          "OpenFlights load that also returns node->IATA codes for the T-100 overlay.");
    // The configurations are copied while the interpreter lock is held: a wait for a lease on one of
    // their files lets other threads run, which may change them meanwhile.
    m.def(
        "load_caida_itdk",
        [](const ItdkConfig& config) {
            // A call_guard on this binding would release the lock before the copy is made, and
            // network_tuple needs the lock afterwards as well.
            const ItdkConfig copy = config;
            return network_tuple(load_caida_itdk(copy));
        },
        py::arg("config").none(false), "Load a CAIDA ITDK release (ItdkConfig) -> (Graph, empty capacity).");
    m.def(
        "load_gtfs_network",
        [](const GtfsConfig& config) {
            // The copy takes the nested capacity_model along, so edits made through a Python view
            // of it during the load do not reach this call.
            const GtfsConfig copy = config;
            return network_tuple(load_gtfs_network(copy));
        },
        py::arg("config").none(false), "Load a GTFS feed directory (GtfsConfig) -> (Graph, capacity in persons/hr).");
}

}  // namespace tarvik::py_bind
