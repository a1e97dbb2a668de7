/*
 * Builds a small graph from one central node per region and the nodes at region borders. Both
 * public functions end in build_reduced, which checks its inputs, picks centrals, marks border
 * nodes, numbers the kept nodes, and then collects arcs. Arcs inside a region link its central to
 * its border nodes, weighted by hierarchy queries, while arcs between regions are copied from the
 * original graph. Numbering must be complete before arcs are collected, since the arcs use reduced
 * ids.
 */
#include "regions/reduced_graph.hpp"

#include <algorithm>
#include <limits>
#include <stdexcept>

#include "ch/contraction.hpp"
#include "ch/graph_match.hpp"
#include "ch/query.hpp"
#include "regions/arc_list.hpp"

namespace tarvik {

namespace {

using Centrality = ReducedGraphConfig::Centrality;

// Each list comes out in ascending node id, which settles ties in the two central searches below.
// Nodes with a negative index are left out.
std::vector<std::vector<std::uint32_t>> members_by_region(const std::vector<std::int32_t>& node_region,
                                                          std::size_t regions) {
    std::vector<std::vector<std::uint32_t>> members(regions);
    for (std::size_t v = 0; v < node_region.size(); ++v) {
        const std::int32_t r = node_region[v];
        if (r >= 0 && static_cast<std::size_t>(r) < regions)
            members[static_cast<std::size_t>(r)].push_back(static_cast<std::uint32_t>(v));
    }
    return members;
}

// Picks the member nearest to the plain mean of the ring's vertices. Each listed vertex weighs the
// same, so a closing vertex that repeats the first counts twice: latitudes 0, 0, 2, 2, 0 average
// to 0.8.
std::uint32_t centroid_central(const ArrayGraph& graph, const std::vector<std::uint32_t>& members,
                               const std::vector<Coord>& boundary) {
    if (members.empty() || boundary.empty()) return INVALID_NODE;
    Coord mean{0.0, 0.0};
    for (const Coord& c : boundary) {
        mean.lat += c.lat;
        mean.lon += c.lon;
    }
    mean.lat /= static_cast<double>(boundary.size());
    mean.lon /= static_cast<double>(boundary.size());
    double best = INF_DISTANCE;
    std::uint32_t central = INVALID_NODE;
    for (const std::uint32_t v : members) {
        const auto c = graph.node_coordinate(v);
        if (!c) continue;
        const double d = haversine_meters(mean, *c);
        // The strict comparison keeps the lowest id on a tie and never accepts a NaN distance. If
        // no member has a coordinate, the result stays INVALID_NODE.
        if (d < best) {
            best = d;
            central = v;
        }
    }
    return central;
}

std::uint32_t degree_central(const ArrayGraph& graph, const std::vector<std::uint32_t>& members) {
    // Because best starts at 0, a region whose members all have degree 0 gets no central. On equal
    // degrees the lowest id wins.
    std::uint32_t best = 0, central = INVALID_NODE;
    for (const std::uint32_t v : members) {
        if (graph.degree(v) > best) {
            best = graph.degree(v);
            central = v;
        }
    }
    return central;
}

}  // namespace

// The result has one entry per region, in region order, with INVALID_NODE where none was found. A
// central always belongs to the region it stands for, so no node can be central twice.
std::vector<std::uint32_t> select_region_centrals(const ArrayGraph& graph, const std::vector<std::int32_t>& node_region,
                                                  const std::vector<RegionInfo>& regions,
                                                  const ReducedGraphConfig& config) {
    const std::size_t r = regions.size();
    std::vector<std::uint32_t> centrals(r, INVALID_NODE);
    // Any method other than the two computed ones takes this branch and reads the supplied list.
    if (config.method != Centrality::GEOMETRIC_CENTROID && config.method != Centrality::HIGHEST_DEGREE) {
        if (config.precomputed_centrals.size() != r)
            throw std::invalid_argument(
                "ReducedGraphConfig::PROVIDED requires precomputed_centrals of length == regions.size()");
        const std::uint32_t n = graph.node_count();
        for (std::size_t i = 0; i < r; ++i) {
            const std::uint32_t p = config.precomputed_centrals[i];
            // Out-of-range or foreign centrals are dropped silently, as callers hand in whole lists.
            if (p < n && p < node_region.size() && node_region[p] == static_cast<std::int32_t>(i)) centrals[i] = p;
        }
        return centrals;
    }
    const auto members = members_by_region(node_region, r);
    for (std::size_t i = 0; i < r; ++i)
        centrals[i] = config.method == Centrality::GEOMETRIC_CENTROID
                          ? centroid_central(graph, members[i], regions[i].boundary)
                          : degree_central(graph, members[i]);
    return centrals;
}

namespace {

// `function` names the caller in the messages of the region-index, hierarchy and boundary checks;
// the other messages carry no prefix.
ReducedGraph build_reduced(const ArrayGraph& graph, const ContractionResult& ch,
                           const std::vector<std::int32_t>& node_region, const std::vector<RegionInfo>& regions,
                           const ReducedGraphConfig& config, const char* function) {
    ReducedGraph out;
    // With no regions the result stays default-constructed, and none of the checks below run.
    if (regions.empty()) return out;
    const std::uint32_t n = graph.node_count();
    // Later loops index node_region by node id and by arc head, so the sizes must agree first.
    if (node_region.size() != n) throw std::invalid_argument("node_region size must equal graph.node_count()");
    // A region index beyond the list would name no region_id; refused before anything indexes it.
    check_region_indices(node_region, regions.size(), function);
    // Distances from ch are mixed below with arc weights from graph, so both have to describe the
    // same network.
    check_hierarchy_matches(function, ch, graph);
    // The centroid of a ring with a NaN or infinite vertex is no place: every distance to it is NaN,
    // and the region would silently lose its central. Other methods never read the rings.
    if (config.method == Centrality::GEOMETRIC_CENTROID)
        for (std::size_t r = 0; r < regions.size(); ++r) check_finite_region_boundary(function, r, regions[r].boundary);

    const std::vector<std::uint32_t> centrals = select_region_centrals(graph, node_region, regions, config);

    // Both ends of a crossing arc are flagged at once, because arcs are directed and the head may
    // have no arc back. Only nodes with a region are flagged, so node_region can index border_of
    // without a sign test.
    std::vector<char> is_border(n, 0);
    for (std::uint32_t u = 0; u < n; ++u) {
        const std::int32_t a = node_region[u];
        if (a < 0) continue;
        for (const std::uint32_t v : graph.outgoing_targets(u)) {
            const std::int32_t b = node_region[v];
            if (b >= 0 && b != a) is_border[u] = is_border[v] = 1;
        }
    }
    std::vector<std::vector<std::uint32_t>> border_of(regions.size());
    for (std::uint32_t v = 0; v < n; ++v)
        if (is_border[v]) border_of[static_cast<std::size_t>(node_region[v])].push_back(v);

    // Keeps the two id maps inverse to each other. An original node must be added only once:
    // emplace would keep the old id while the list still grew.
    auto add_node = [&](std::uint32_t original) {
        const auto id = static_cast<std::uint32_t>(out.reduced_to_original.size());
        out.original_to_reduced.emplace(original, id);
        out.reduced_to_original.push_back(original);
        return id;
    };
    for (std::size_t r = 0; r < regions.size(); ++r)
        if (centrals[r] != INVALID_NODE) out.central_of[regions[r].region_id] = add_node(centrals[r]);
    std::size_t border_count = 0;
    for (std::uint32_t v = 0; v < n; ++v) {  // border nodes after the centrals, in ascending original id
        if (!is_border[v]) continue;
        ++border_count;
        // A central that is also a border node already has its id. With centrals 7 and 4 and
        // border nodes 2, 4 and 9, the ids are 7 to 0, 4 to 1, 2 to 2 and 9 to 3.
        if (!out.original_to_reduced.count(v)) add_node(v);
    }

    const std::size_t k = out.reduced_to_original.size();
    out.node_region.reserve(k);
    // The cast needs no range check: centrals and border nodes have a non-negative index, and the
    // upper bound was checked at the start.
    for (const std::uint32_t v : out.reduced_to_original)
        out.node_region.push_back(regions[static_cast<std::size_t>(node_region[v])].region_id);
    out.is_central.assign(k, false);
    for (const auto& [id, reduced] : out.central_of) out.is_central[reduced] = true;

    std::vector<WeightedArc> triples;
    // Room for two arcs per border node, the most that the central arcs can need; crossing arcs
    // may grow the list further.
    triples.reserve(2 * border_count);
    // One query object serves all regions.
    CHQuery query(ch);
    for (std::size_t r = 0; r < regions.size(); ++r) {
        const std::uint32_t c = centrals[r];
        // A region without a central gets no inner arcs, but its border nodes stay in the graph
        // and keep their crossing arcs.
        if (c == INVALID_NODE) continue;
        const std::uint32_t cid = out.original_to_reduced.at(c);
        for (const std::uint32_t b : border_of[r]) {
            // A central on the border would otherwise get arcs to itself.
            if (b == c) continue;
            const double d = query.distance(c, b);
            // Written as a negation so that NaN is dropped along with infinity.
            if (!(d <= std::numeric_limits<double>::max())) continue;  // unreachable: no central arc
            const std::uint32_t bid = out.original_to_reduced.at(b);
            triples.push_back({cid, bid, d});
            triples.push_back({bid, cid, d});
        }
    }
    for (std::uint32_t u = 0; u < n; ++u) {
        const std::int32_t a = node_region[u];
        if (a < 0) continue;
        const auto targets = graph.outgoing_targets(u);
        const auto weights = graph.outgoing_weights(u);
        for (std::size_t i = 0; i < targets.size(); ++i) {
            const std::uint32_t v = targets[i];
            const std::int32_t b = node_region[v];
            // This is the test that flagged border nodes earlier, so both ends have a reduced id
            // and the at() calls below cannot throw. The two conditions must stay in step.
            if (b < 0 || b == a) continue;
            const std::uint32_t uid = out.original_to_reduced.at(u), vid = out.original_to_reduced.at(v);
            triples.push_back({uid, vid, weights[i]});
            // The key ignores direction but the stored pair keeps it: an arc from region 3 to
            // region 1 is filed under (1, 3) with its tail in region 3. Parallel arcs each add an
            // entry.
            out.crossing_edges[region_pair_key(a, b)].emplace_back(uid, vid);
        }
    }
    std::vector<Coord> coords(k);
    // A node without a coordinate gets a default Coord instead of being skipped, so that position
    // i still belongs to reduced node i.
    for (std::size_t i = 0; i < k; ++i) coords[i] = graph.node_coordinate(out.reduced_to_original[i]).value_or(Coord{});
    // The ids in triples all come from add_node and are therefore below k, as the offset counting
    // requires.
    out.graph = graph_from_arcs(k, std::move(triples), std::move(coords));
    return out;
}

}  // namespace

ReducedGraph build_reduced_graph(const ArrayGraph& graph, const ContractionResult& ch,
                                 const std::vector<std::int32_t>& node_region, const std::vector<RegionInfo>& regions,
                                 const ReducedGraphConfig& config) {
    return build_reduced(graph, ch, node_region, regions, config, "build_reduced_graph");
}

// Reduces the assignment to what build_reduced reads, ids and rings, in the same order so that
// region_index still fits. Its own name is passed on so that errors point to the function the
// caller used.
ReducedGraph build_reduced_geography_graph(const ArrayGraph& graph, const ContractionResult& ch,
                                           const RegionAssignment& assignment, const BorderEdgeResult& /*border*/,
                                           const ReducedGraphConfig& config) {
    std::vector<RegionInfo> regions;
    regions.reserve(assignment.regions.size());
    for (const RegionSpec& spec : assignment.regions) regions.push_back({spec.region_id, spec.boundary.vertices});
    return build_reduced(graph, ch, assignment.region_index, regions, config, "build_reduced_geography_graph");
}

}  // namespace tarvik
