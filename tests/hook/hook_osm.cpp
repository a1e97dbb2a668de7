// Test and benchmark helpers around the OpenStreetMap loader: a bare reading pass (the decode
// floor the loader is measured against), a format converter for fixtures, and the capacity and
// confidence estimates over hand-built tag tables.
#include <osmium/handler.hpp>
#include <osmium/handler/node_locations_for_ways.hpp>
#include <osmium/index/map/dummy.hpp>
#include <osmium/index/map/flex_mem.hpp>
#include <osmium/io/any_input.hpp>
#include <osmium/io/any_output.hpp>
#include <osmium/visitor.hpp>

#include <cstring>
#include <string>
#include <unordered_set>
#include <vector>

#include "hook.hpp"
#include "loaders/capacity.hpp"
#include "loaders/confidence.hpp"
#include "loaders/edge_metadata.hpp"

using namespace tarvik;

namespace {

struct SegmentCounter : osmium::handler::Handler {
    const std::unordered_set<std::string>& classes;
    std::size_t ways = 0;
    std::size_t segments = 0;
    explicit SegmentCounter(const std::unordered_set<std::string>& c) : classes(c) {}
    void way(const osmium::Way& w) {
        const char* cls = w.tags().get_value_by_key("highway");
        if (cls != nullptr && classes.count(cls)) {
            ++ways;
            if (w.nodes().size() > 1) segments += w.nodes().size() - 1;
        }
    }
};

EdgeMetadata metadata_of(const std::vector<std::string>& keys, const std::vector<std::vector<std::string>>& columns) {
    EdgeMetadata md;
    md.keys = keys;
    md.columns = columns;
    return md;
}

}  // namespace

TARVIK_HOOK(osm) {
    // Plain libosmium pass with the node-location index and a handler that only counts the
    // segments of ways of the given highway classes: what any loader of this file must spend.
    m.def("osm_decode_floor", [](const std::string& path, const std::unordered_set<std::string>& classes) {
        py::gil_scoped_release release;
        using Index = osmium::index::map::FlexMem<osmium::unsigned_object_id_type, osmium::Location>;
        using Neg = osmium::index::map::Dummy<osmium::unsigned_object_id_type, osmium::Location>;
        Index pos;
        Neg neg;
        osmium::handler::NodeLocationsForWays<Index, Neg> locations(pos, neg);
        SegmentCounter counter(classes);
        osmium::io::Reader reader{path};
        osmium::apply(reader, locations, counter);
        reader.close();
        return std::make_pair(counter.ways, counter.segments);
    });
    // Rewrites a file in the format its target name implies (pbf, osm, opl, .gz, .bz2).
    // `format` as libosmium spells it, e.g. "pbf,pbf_compression=none"; empty: from the name.
    m.def("osm_convert", [](const std::string& src, const std::string& dst, const std::string& format) {
        osmium::io::Reader reader{src};
        osmium::io::Writer writer{osmium::io::File{dst, format}, reader.header(), osmium::io::overwrite::allow};
        while (osmium::memory::Buffer buffer = reader.read()) writer(std::move(buffer));
        writer.close();
        reader.close();
    }, py::arg("src"), py::arg("dst"), py::arg("format") = "");
    m.def("capacity_from_columns", [](const std::vector<std::string>& keys,
                                      const std::vector<std::vector<std::string>>& columns,
                                      const CapacityConfig& config) {
        return estimate_capacity(metadata_of(keys, columns), config);
    });
    m.def("confidence_from_columns", [](std::uint32_t edge_count, const std::vector<std::string>& keys,
                                        const std::vector<std::vector<std::string>>& columns) {
        ArrayGraph g(std::vector<std::uint32_t>{0, edge_count}, std::vector<std::uint32_t>(edge_count, 0),
                     std::vector<double>(edge_count, 1.0), {});
        return estimate_osm_confidence(g, metadata_of(keys, columns)).scores;
    });
    m.def("lane_count", [](const std::string& text) -> py::object {
        double v = 0.0;
        if (!parse_lane_count(text, v)) return py::none();
        return py::float_(v);
    });
}
