#include "loaders/gridsfm.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>
#include <stdexcept>

#include "core/c_numbers.hpp"
#include "core/io.hpp"
#include "loaders/hash_maps.hpp"
#include "loaders/json_model.hpp"
#include "loaders/local_file.hpp"

namespace tarvik {

namespace {

using json_model::json;

// Fields read from a bus record and from a branch record; all other members are not kept.
enum BusField { LAT, LON, BUS_I };
enum BranchField { BR_STATUS, F_BUS, T_BUS, RATE_A, LENGTH_KM };
constexpr std::size_t kFields = 5;

// One member of the `bus` or `branch` object: its key, its type, and the fields read from it.
// Values of a container type are kept as empty containers: only their type is ever looked at.
struct Record {
    std::string key;
    json::value_t type = json::value_t::null;
    std::array<json, kFields> value{};
    std::uint8_t present = 0;  // bit per field

    const json* field(std::size_t f) const { return (present >> f) & 1 ? &value[f] : nullptr; }
};

struct Section {
    bool present = false;
    json::value_t type = json::value_t::null;
    std::vector<Record> records;

    void reset(json::value_t t) {
        present = true;
        type = t;
        records.clear();
    }
};

// Reads the first JSON value of a model into what the loader looks at: the top-level members
// `bus`, `branch` and `baseMVA`, and of each bus and branch record only the members the loader
// reads. Building the full document would spend most of the load on members nobody reads. Later
// duplicates of a key replace earlier ones, as they do in a parsed document.
class ModelReader {
public:
    bool top_is_object = false;
    std::optional<json> base;
    Section bus;
    Section branch;

    bool null() { return scalar(json(nullptr)); }
    bool boolean(bool v) { return scalar(json(v)); }
    bool number_integer(json::number_integer_t v) { return scalar(json(v)); }
    bool number_unsigned(json::number_unsigned_t v) { return scalar(json(v)); }
    bool number_float(json::number_float_t v, const json::string_t&) { return scalar(json(v)); }
    bool string(json::string_t&) { return scalar(json(json::value_t::string)); }
    bool binary(json::binary_t&) { return scalar(json(json::value_t::binary)); }
    bool start_object(std::size_t) { return open(json::value_t::object); }
    bool start_array(std::size_t) { return open(json::value_t::array); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }

    bool key(json::string_t& k) {
        if (skip_ > 0) return true;
        if (depth_ == 1) {
            top_key_ = k == "bus" ? TopKey::BUS : k == "branch" ? TopKey::BRANCH : k == "baseMVA" ? TopKey::BASE
                                                                                                    : TopKey::OTHER;
        } else if (depth_ == 2) {
            pending_key_ = std::move(k);
        } else {
            field_ = field_index(k);
        }
        return true;
    }

    template <class Exception>
    bool parse_error(std::size_t, const std::string&, const Exception& e) {
        throw e;
    }

private:
    enum class TopKey { BUS, BRANCH, BASE, OTHER };

    Section* section() { return top_key_ == TopKey::BUS ? &bus : top_key_ == TopKey::BRANCH ? &branch : nullptr; }

    int field_index(const std::string& k) const {
        if (top_key_ == TopKey::BUS) return k == "lat" ? LAT : k == "lon" ? LON : k == "bus_i" ? BUS_I : -1;
        return k == "br_status" ? BR_STATUS
               : k == "f_bus"   ? F_BUS
               : k == "t_bus"   ? T_BUS
               : k == "rate_a"  ? RATE_A
               : k == "length_km" ? LENGTH_KM
                                  : -1;
    }

    // A value at the current depth; containers are announced by `open` with an empty value.
    bool scalar(json v) {
        if (skip_ > 0) return true;
        if (depth_ == 0) return true;  // a top-level scalar: not an object
        if (depth_ == 1) {
            if (top_key_ == TopKey::BASE) base = std::move(v);
            else if (Section* s = section()) s->reset(v.type());
        } else if (depth_ == 2) {
            if (Section* s = section(); s != nullptr && s->type == json::value_t::object) {
                s->records.push_back({std::move(pending_key_), v.type(), {}, 0});
            }
        } else if (depth_ == 3 && field_ >= 0) {
            Record& r = section()->records.back();
            r.value[static_cast<std::size_t>(field_)] = std::move(v);
            r.present |= static_cast<std::uint8_t>(1u << field_);
        }
        return true;
    }

    bool open(json::value_t type) {
        if (skip_ > 0) {
            ++skip_;
            return true;
        }
        // Whether this container's contents matter: the top object, the bus and branch objects,
        // and the records inside them.
        bool descend = false;
        if (depth_ == 0) {
            top_is_object = type == json::value_t::object;
            descend = top_is_object;
        } else if (depth_ == 1) {
            if (top_key_ == TopKey::BASE) base = json(type);
            else if (Section* s = section()) s->reset(type);
            descend = section() != nullptr && type == json::value_t::object;
        } else if (depth_ == 2) {
            Section* s = section();
            if (s != nullptr) s->records.push_back({std::move(pending_key_), type, {}, 0});
            descend = s != nullptr && type == json::value_t::object;
        } else if (depth_ == 3 && field_ >= 0) {
            scalar(json(type));
        }
        if (descend) ++depth_;
        else skip_ = 1;
        return true;
    }

    bool close() {
        if (skip_ > 0) --skip_;
        else --depth_;
        return true;
    }

    std::size_t depth_ = 0;  // containers entered whose contents are read
    std::size_t skip_ = 0;   // containers entered inside one whose contents are not
    TopKey top_key_ = TopKey::OTHER;
    std::string pending_key_;
    int field_ = -1;
};

// Records in ascending bytewise key order, the last of equal keys kept (as a parsed object would).
std::vector<const Record*> by_key(const Section& s) {
    std::vector<const Record*> order;
    order.reserve(s.records.size());
    for (const Record& r : s.records) order.push_back(&r);
    std::stable_sort(order.begin(), order.end(), [](const Record* a, const Record* b) { return a->key < b->key; });
    std::vector<const Record*> out;
    out.reserve(order.size());
    for (std::size_t i = 0; i < order.size(); ++i)
        if (i + 1 == order.size() || order[i + 1]->key != order[i]->key) out.push_back(order[i]);
    return out;
}

// In service only when the status reads as exactly 1: true, an integer 1, or a float that
// truncates to 1. Values outside the 32-bit range do not wrap round to 1.
bool in_service(const Record& branch) {
    const json* st = branch.field(BR_STATUS);
    if (st == nullptr) return true;
    if (st->is_boolean()) return st->get<bool>();
    if (!st->is_number()) (void)st->get<std::int32_t>();  // the library's type error, null included
    const auto v = json_model::truncated_int64(*st);
    return v && *v == 1;
}

double number_or(const json* v, double fallback) { return v ? json_model::number(*v) : fallback; }

}  // namespace

NetworkLoadResult load_gridsfm_network(const std::string& path) {
    io::InputFile in = open_local_file(path);
    const std::string shown = utf8_for_message(path);
    if (!in.is_open()) throw std::runtime_error("Cannot open GridSFM model file: " + shown);
    ModelReader model;
    try {
        const CLocaleScope c_numbers;  // the library's number lexer follows the thread's locale
        json::sax_parse(in, &model, json::input_format_t::json, false);
    } catch (const json::parse_error& e) {
        throw std::runtime_error(utf8_for_message("Invalid JSON in GridSFM model file '" + path + "': " + e.what()));
    } catch (const io::ReadError&) {
        throw std::runtime_error("Failed to read GridSFM model file: " + shown);
    }
    in.close();

    if (!model.top_is_object || !model.bus.present || model.bus.type != json::value_t::object)
        throw std::runtime_error("GridSFM model file missing object field 'bus': " + shown);
    if (!model.branch.present || model.branch.type != json::value_t::object)
        throw std::runtime_error("GridSFM model file missing object field 'branch': " + shown);
    const double base = number_or(model.base ? &*model.base : nullptr, 100.0);

    const std::vector<const Record*> buses = by_key(model.bus);
    IdMap<std::int64_t, std::uint32_t> node_of;
    node_of.reserve(buses.size());
    std::vector<Coord> coords;
    coords.reserve(buses.size());
    for (const Record* bus : buses) {
        if (bus->type != json::value_t::object) continue;
        const json* lat = bus->field(LAT);
        const json* lon = bus->field(LON);
        if (lat == nullptr || lon == nullptr || lat->is_null() || lon->is_null()) continue;
        const json* bus_i = bus->field(BUS_I);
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
    const std::vector<const Record*> branches = by_key(model.branch);
    std::vector<LoadedArc> arcs;
    arcs.reserve(branches.size());
    for (const Record* br : branches) {
        if (br->type != json::value_t::object) json_model::throw_not_object(json(br->type));
        if (!in_service(*br)) continue;
        const json* f_bus = br->field(F_BUS);
        const json* t_bus = br->field(T_BUS);
        if (f_bus == nullptr || t_bus == nullptr) continue;
        const std::uint32_t* from = lookup(json_model::truncated_int64(*f_bus));
        const std::uint32_t* to = lookup(json_model::truncated_int64(*t_bus));
        if (from == nullptr || to == nullptr) continue;
        const double capacity = number_or(br->field(RATE_A), 0.0) * base;
        arcs.push_back({*from, *to, number_or(br->field(LENGTH_KM), 0.0), capacity});
    }
    return assemble_network(n, arcs, std::move(coords), true);
}

}  // namespace tarvik
