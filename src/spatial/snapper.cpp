/*
 * Places points on graph edges by asking the edge index for near candidates, projecting the point
 * onto each and keeping the closest one within the limit. A batch runs that same search once per
 * point, with the graph and index shared and only read.
 */
#include "spatial/snapper.hpp"

#include <exception>
#include <stdexcept>

#include "core/team_size.hpp"

namespace tarvik {

namespace {
constexpr std::size_t kCandidates = 16;
constexpr std::size_t kSerialBatch = 16;
}  // namespace

Snapper::Snapper(const ArrayGraph& graph) : graph_(graph) {
    if (!graph.has_coordinates()) throw std::runtime_error("Snapper requires a graph with coordinates");
    index_ = EdgeIndex::build(graph.coords, graph.offsets, graph.targets);
}

SnapResult Snapper::snap(Coord point, double max_distance_m) const {
    SnapResult result;
    // Starts at the limit and shrinks with each accepted candidate, so one value serves as both
    // range check and best so far.
    double best = max_distance_m;
    for (const EdgeIndex::Candidate& c : index_.query_nearest(point, kCandidates)) {
        // Ending the loop instead of skipping relies on candidates arriving in ascending distance.
        if (c.distance > best) break;
        const auto a = graph_.node_coordinate(c.source);
        const auto b = graph_.node_coordinate(c.target);
        if (!a || !b) continue;
        const SegmentProjection proj = project_to_segment(point, *a, *b);
        // Negated so that a NaN distance or limit is rejected; on a tie the earlier candidate
        // stays.
        if (!(proj.distance_m < best)) continue;
        double w = 0.0;
        if (c.source < graph_.node_count()) {
            const auto heads = graph_.outgoing_targets(c.source);
            const auto weights = graph_.outgoing_weights(c.source);
            for (std::size_t i = 0; i < heads.size(); ++i) {
                if (heads[i] == c.target) {
                    w = weights[i];
                    break;
                }
            }
        }
        const double t = proj.fraction;
        // With t = 0.25 and w = 8, the source side gets 2 and the target side 6.
        result = SnapResult{c.source, c.target, t, proj.projected, t * w, (1.0 - t) * w,
                            proj.distance_m, t < 0.01 || t > 0.99, w};
        best = proj.distance_m;
    }
    return result;
}

std::vector<SnapResult> Snapper::snap_batch(const std::vector<Coord>& points, double max_distance_m) const {
    std::vector<SnapResult> results(points.size());
    const std::ptrdiff_t n = static_cast<std::ptrdiff_t>(points.size());
    // Only an allocation failure can escape snap(); it must not leave the parallel region.
    std::exception_ptr failure;
#pragma omp parallel for schedule(dynamic, 1) num_threads(max_team_threads()) if (points.size() > kSerialBatch)
    for (std::ptrdiff_t i = 0; i < n; ++i) {
        try {
            results[static_cast<std::size_t>(i)] = snap(points[static_cast<std::size_t>(i)], max_distance_m);
        } catch (...) {
#pragma omp critical(tarvik_snap_batch_failure)
            // Keeps one failure only; the remaining points still run before it is rethrown.
            if (!failure) failure = std::current_exception();
        }
    }
    if (failure) std::rethrow_exception(failure);
    return results;
}

}  // namespace tarvik
