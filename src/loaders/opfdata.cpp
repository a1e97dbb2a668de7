/*
 * Turns one JSON grid document into a directed network. The document is parsed whole, the bus
 * array fixes the node count, and the edge groups are read into one flat list of branch records
 * that is then doubled into arcs for assemble_network. The node count has to be known before the
 * edge groups are read, because every endpoint is checked against it. A missing bus array ends the
 * load with an error, while a missing edge group adds no arcs.
 */
#include "loaders/opfdata.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>

#include "loaders/json_model.hpp"
#include "loaders/local_file.hpp"

namespace tarvik {

namespace {

using json_model::json;
using json_model::member;

// One undirected branch; its endpoints are positions in the bus array, checked to be below the bus
// count before a record is made.
struct BranchRecord {
    std::uint32_t from = 0;
    std::uint32_t to = 0;
    double capacity = 0.0;
    double weight = 0.0;
};

// Appends the records of one edge group. The rating and the two weight columns are positions in
// each feature row.
void read_opfdata_edge_group(const json& edges, const std::string& group, std::size_t rating_col,
                             std::size_t weight_col_a, std::size_t weight_col_b, std::uint32_t n, double base,
                             std::vector<BranchRecord>& out) {
    const json* g = member(edges, group.c_str());
    if (g == nullptr) return;
    const json* senders = member(*g, "senders");
    const json* receivers = member(*g, "receivers");
    if (senders == nullptr || receivers == nullptr || !senders->is_array() || !receivers->is_array()) return;
    // Stands in for absent features, so the branches of such a group are still read and keep their
    // default capacity and weight.
    static const json no_rows = json::array();
    const json* features = member(*g, "features");
    if (features == nullptr || !features->is_array()) features = &no_rows;
    if (senders->size() != receivers->size())
        throw std::runtime_error("OPFData: senders/receivers length mismatch in edge group '" + group + "'");

    const std::string out_of_range = "OPFData: bus id out of range in edge group '" + group + "'";
    // Counts the records already there, since the second group appends to those of the first.
    out.reserve(out.size() + senders->size());
    for (std::size_t i = 0; i < senders->size(); ++i) {
        const auto s = json_model::truncated_int64((*senders)[i]);
        const auto t = json_model::truncated_int64((*receivers)[i]);
        // Compared as unsigned, a negative id is out of range as well.
        if (!s || !t || std::max(static_cast<std::uint64_t>(*s), static_cast<std::uint64_t>(*t)) >= n)
            throw std::runtime_error(out_of_range);

        // Capacity starts unlimited and weight at zero; a branch with no feature row, or one too
        // short, keeps these values.
        BranchRecord rec{static_cast<std::uint32_t>(*s), static_cast<std::uint32_t>(*t),
                         std::numeric_limits<double>::infinity(), 0.0};
        if (i < features->size() && (*features)[i].is_array()) {
            const json& row = (*features)[i];
            if (rating_col < row.size()) {
                const double rating = json_model::number(row[rating_col]);
                // A rating of 0 means no limit and leaves infinity in place; otherwise 2.5 with a
                // base of 100 gives 250.
                if (rating != 0.0) rec.capacity = rating * base;
            }
            // The weight is the magnitude of the two columns, so 3 and 4 give 5; it stays 0 unless
            // the row has both.
            if (weight_col_a < row.size() && weight_col_b < row.size())
                rec.weight = std::hypot(json_model::number(row[weight_col_a]), json_model::number(row[weight_col_b]));
        }
        out.push_back(rec);
    }
}

// The first entry of `context`, or the first entry of that when it is itself a list.
double base_power(const json& grid) {
    const json* context = member(grid, "context");
    // A base of 1 leaves the ratings unscaled.
    if (context == nullptr || !context->is_array() || context->empty()) return 1.0;
    const json& c = (*context)[0];
    if (!c.is_array()) return json_model::number(c);
    return c.empty() ? 1.0 : json_model::number(c[0]);
}

}  // namespace

NetworkLoadResult load_opfdata_graph(const std::string& path) {
    io::InputFile in = open_local_file(path);
    const std::string shown = utf8_for_message(path);
    if (!in.is_open()) throw std::runtime_error("OPFData: cannot open file: " + shown);
    const json doc = json_model::parse_first_value(in, "OPFData: invalid JSON in " + shown + ": ",
                                                   "OPFData: failed to read file: " + shown);
    in.close();

    const json* grid = doc.is_object() ? member(doc, "grid") : nullptr;
    if (grid == nullptr) throw std::runtime_error("OPFData: missing top-level 'grid' object in " + shown);
    const json* nodes = member(*grid, "nodes");
    if (nodes == nullptr) throw std::runtime_error("OPFData: missing 'grid.nodes' in " + shown);
    const json* bus = member(*nodes, "bus");
    if (bus == nullptr || !bus->is_array())
        throw std::runtime_error("OPFData: missing 'grid.nodes.bus' array in " + shown);
    // With an empty bus array this is 0, and any edge is then out of range.
    const auto n = static_cast<std::uint32_t>(bus->size());
    const double base = base_power(*grid);

    std::vector<BranchRecord> records;
    if (const json* edges = member(*grid, "edges")) {
        // The two groups lay out their rows differently, hence separate column positions.
        read_opfdata_edge_group(*edges, "ac_line", 6, 4, 5, n, base, records);
        read_opfdata_edge_group(*edges, "transformer", 4, 2, 3, n, base, records);
    }

    std::vector<LoadedArc> arcs;
    arcs.reserve(2 * records.size());
    for (const BranchRecord& r : records) {
        // Record i becomes arcs 2i and 2i+1, forward then reverse, both with the full capacity.
        arcs.push_back({r.from, r.to, r.weight, r.capacity});
        arcs.push_back({r.to, r.from, r.weight, r.capacity});
    }
    return assemble_network(n, arcs, {}, true);
}

}  // namespace tarvik
