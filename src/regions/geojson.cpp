#include "regions/geojson.hpp"

#include <fstream>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "core/c_numbers.hpp"
#include "core/io.hpp"
#include "core/utf8.hpp"

namespace tarvik {

namespace {

using json = nlohmann::json;

// The JSON library parses and destroys iteratively, but serialising recurses once per nesting
// level; an id property nested deeply enough would overflow the stack. Ids that deep are refused
// before dump() sees them.
constexpr std::size_t kMaxIdDepth = 256;

bool depth_exceeds(const json& root, std::size_t limit) {
    // Iterative walk; returns true as soon as a value deeper than `limit` is met.
    std::vector<std::pair<const json*, std::size_t>> stack{{&root, 1}};
    while (!stack.empty()) {
        const auto [v, d] = stack.back();
        stack.pop_back();
        if (!v->is_structured()) continue;
        if (d > limit) return true;
        for (const json& child : *v) stack.emplace_back(&child, d + 1);
    }
    return false;
}

// Runs a load, passing the library's errors on as runtime errors with their message kept. The
// library quotes the bytes it choked on, which may not be UTF-8 (a Latin-1 file): such a message
// could not reach Python as text, so those bytes become U+FFFD.
template <class Fn>
std::vector<RegionSpec> reporting_json_errors(Fn&& load) {
    try {
        return load();
    } catch (const json::exception& e) {
        throw std::runtime_error(valid_utf8(e.what()));
    }
}

std::vector<Coord> ring_to_coords(const json& ring) {
    std::vector<Coord> out;
    out.reserve(ring.size());
    for (const json& pos : ring) {
        if (pos.size() < 2) continue;
        const double lon = pos[0].get<double>();
        const double lat = pos[1].get<double>();
        out.push_back(Coord{lat, lon});
    }
    return out;
}

std::vector<RegionSpec> parse_regions_geojson(const json& root, const GeoJSONLoadConfig& config) {
    std::vector<RegionSpec> out;
    if (!root.is_object()) return out;
    const auto features_it = root.find("features");
    if (features_it == root.end() || !features_it->is_array()) return out;

    for (const json& feature : *features_it) {
        if (!feature.is_object()) continue;
        const auto g_it = feature.find("geometry");
        const auto p_it = feature.find("properties");
        if (g_it == feature.end() || p_it == feature.end()) continue;
        const json& g = *g_it;
        const json& p = *p_it;
        if (!g.is_object()) continue;

        std::string type;
        if (const auto t = g.find("type"); t != g.end()) type = t->get_ref<const json::string_t&>();

        RegionSpec spec;
        if (p.is_object()) {
            if (const auto id = p.find(config.region_id_property); id != p.end() && !id->is_null()) {
                if (id->is_string()) {
                    spec.region_id = id->get_ref<const json::string_t&>();
                } else {
                    if (depth_exceeds(*id, kMaxIdDepth))
                        throw std::runtime_error("GeoJSON region id property nested deeper than " +
                                                 std::to_string(kMaxIdDepth) + " levels");
                    spec.region_id = id->dump();
                }
            }
            if (const auto lb = p.find(config.label_property); lb != p.end() && lb->is_string())
                spec.label = lb->get_ref<const json::string_t&>();
        }

        const auto c_it = g.find("coordinates");
        if (type == "Polygon") {
            if (c_it == g.end() || c_it->empty()) continue;
            spec.boundary.vertices = ring_to_coords((*c_it)[0]);
        } else if (type == "MultiPolygon") {
            if (c_it == g.end() || c_it->empty()) continue;
            const json& first = (*c_it)[0];
            if (first.empty()) continue;
            spec.boundary.vertices = ring_to_coords(first[0]);
        } else {
            continue;
        }
        if (spec.boundary.vertices.size() < 3) continue;
        out.push_back(std::move(spec));
    }
    return out;
}

}  // namespace

std::vector<RegionSpec> load_regions_geojson(const std::string& path, const GeoJSONLoadConfig& config) {
    // A FIFO would block and a directory opens as a stream that fails only at the first read.
    io::InputFile in = io::open_for_reading(path, "Cannot open GeoJSON file: " + path);
    return reporting_json_errors([&] {
        json root;
        try {
            const CLocaleScope c_numbers;  // the library's number lexer follows the thread's locale
            in >> root;  // first value only: trailing text stays unread
        } catch (const io::ReadError&) {
            throw std::runtime_error(valid_utf8("Failed to read GeoJSON file: " + path));
        }
        return parse_regions_geojson(root, config);
    });
}

std::vector<RegionSpec> load_regions_geojson_string(const std::string& text, const GeoJSONLoadConfig& config) {
    return reporting_json_errors([&] {
        json root;
        {
            const CLocaleScope c_numbers;
            root = json::parse(text, nullptr, true, false);
        }
        return parse_regions_geojson(root, config);
    });
}

}  // namespace tarvik
