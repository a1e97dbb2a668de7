/*
 * Turns two points lying part-way along arcs into one seeded search, with both end nodes of each
 * arc as starts on that side. The three entry points share one helper that checks the four end
 * nodes and seeds the search, and they differ in how they treat unsnapped points and what they
 * return.
 */
#include "ch/snapped_query.hpp"

#include <stdexcept>
#include <string>

namespace tarvik {

namespace {

void check_end(const CHQuery& q, std::uint32_t v, const char* operation) {
    if (v >= q.num_nodes())
        throw std::out_of_range(std::string(operation) + ": node " + std::to_string(v) +
                                " out of range (hierarchy has " + std::to_string(q.num_nodes()) + " nodes)");
}

double search(const CHQuery& q, const SnapResult& a, const SnapResult& b, std::uint32_t& meeting,
              const char* operation) {
    for (std::uint32_t v : {a.source, a.target, b.source, b.target}) check_end(q, v, operation);
    // The source seed is always set; the target seed only when strictly shorter, which for an arc
    // that is a self-loop keeps the smaller of the two shares.
    const CHQuery::Seed forward[] = {{a.source, a.weight_to_source}, {a.target, a.weight_to_target}};
    // The seed distances become part of the result: leaving a by its target at 3.0, driving 10.0
    // and reaching b by its source at 1.0 gives 14.0.
    const CHQuery::Seed backward[] = {{b.source, b.weight_to_source}, {b.target, b.weight_to_target}};
    return q.bidirectional_search_seeded(forward, backward, meeting);
}

}  // namespace

double bidirectional_search_phantom(const CHQuery& q, const SnapResult& a, const SnapResult& b,
                                    std::uint32_t& meeting) {
    return search(q, a, b, meeting, "bidirectional_search_phantom");
}

double snapped_distance(const CHQuery& q, const SnapResult& a, const SnapResult& b) {
    // Tested first, because an unsnapped point should give infinity and not reach the range check.
    if (a.source == INVALID_NODE || b.source == INVALID_NODE) return INF_DISTANCE;
    std::uint32_t meeting = INVALID_NODE;
    return search(q, a, b, meeting, "snapped_distance");
}

RouteResult snapped_route(const CHQuery& q, const SnapResult& a, const SnapResult& b) {
    RouteResult r;
    if (a.source == INVALID_NODE || b.source == INVALID_NODE) return r;
    std::uint32_t meeting = INVALID_NODE;
    r.distance = search(q, a, b, meeting, "snapped_route");
    return r;
}

}  // namespace tarvik
