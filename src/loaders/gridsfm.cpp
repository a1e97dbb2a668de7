#include "loaders/gridsfm.hpp"

#include <cstdint>
#include <stdexcept>
#include <unordered_map>

#include "loaders/json_model.hpp"
#include "loaders/local_file.hpp"

namespace tarvik {

namespace {

using json_model::json;
using json_model::member;

// In service only when the status reads as exactly 1: true, an integer 1, or a float that
// truncates to 1. Values outside the 32-bit range do not wrap round to 1.
bool in_service(const json& branch) {
    const json* st = member(branch, "br_status");
    if (st == nullptr) return true;
    if (st->is_boolean()) return st->get<bool>();
    if (!st->is_number()) (void)st->get<std::int32_t>();  // the library's type error, null included
    const auto v = json_model::truncated_int64(*st);
    return v && *v == 1;
}

double number_or(const json& obj, const char* key, double fallback) {
    const json* v = member(obj, key);
    return v ? json_model::number(*v) : fallback;
}

}  // namespace

NetworkLoadResult load_gridsfm_network(const std::string& path) {
    std::ifstream in = open_local_file(path);
    const std::string shown = utf8_for_message(path);
    if (!in.is_open()) throw std::runtime_error("Cannot open GridSFM model file: " + shown);
    const json doc = json_model::parse_first_value(in, "Invalid JSON in GridSFM model file '" + shown + "': ");
    in.close();

    const json* buses = doc.is_object() ? member(doc, "bus") : nullptr;
    if (buses == nullptr || !buses->is_object())
        throw std::runtime_error("GridSFM model file missing object field 'bus': " + shown);
    const json* branches = member(doc, "branch");
    if (branches == nullptr || !branches->is_object())
        throw std::runtime_error("GridSFM model file missing object field 'branch': " + shown);
    const double base = number_or(doc, "baseMVA", 100.0);

    // Objects iterate in ascending bytewise key order, which fixes the node numbering.
    std::unordered_map<std::int64_t, std::uint32_t> node_of;
    node_of.reserve(buses->size());
    std::vector<Coord> coords;
    coords.reserve(buses->size());
    for (const json& bus : *buses) {
        if (!bus.is_object()) continue;
        const json* lat = member(bus, "lat");
        const json* lon = member(bus, "lon");
        if (lat == nullptr || lon == nullptr || lat->is_null() || lon->is_null()) continue;
        const json* bus_i = member(bus, "bus_i");
        if (bus_i == nullptr || !bus_i->is_number()) continue;
        const auto id = json_model::truncated_int64(*bus_i);
        if (!id) continue;
        if (!node_of.emplace(*id, static_cast<std::uint32_t>(coords.size())).second) continue;
        coords.push_back({json_model::number(*lat), json_model::number(*lon)});
    }
    const auto n = static_cast<std::uint32_t>(coords.size());

    auto lookup = [&](const std::optional<std::int64_t>& id) -> const std::uint32_t* {
        if (!id) return nullptr;
        auto it = node_of.find(*id);
        return it == node_of.end() ? nullptr : &it->second;
    };
    std::vector<LoadedArc> arcs;
    arcs.reserve(branches->size());
    for (const json& br : *branches) {
        if (!br.is_object()) json_model::throw_not_object(br);
        if (!in_service(br)) continue;
        const json* f_bus = member(br, "f_bus");
        const json* t_bus = member(br, "t_bus");
        if (f_bus == nullptr || t_bus == nullptr) continue;
        const std::uint32_t* from = lookup(json_model::truncated_int64(*f_bus));
        const std::uint32_t* to = lookup(json_model::truncated_int64(*t_bus));
        if (from == nullptr || to == nullptr) continue;
        const double capacity = number_or(br, "rate_a", 0.0) * base;
        arcs.push_back({*from, *to, number_or(br, "length_km", 0.0), capacity});
    }
    return assemble_network(n, arcs, std::move(coords), true);
}

}  // namespace tarvik
