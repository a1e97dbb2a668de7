/*
 * Recomputes distances with plain Dijkstra and counts where a supplied distance function
 * disagrees. validate_ch checks that the query and the graph have equal node counts, then wraps
 * the query in a lambda and hands over to validate_distances, which picks the node pairs and
 * compares them one at a time. Both pair loops share one report, filled in by a single local
 * function whose return value tells the loop whether to go on. parse_validation_mode stands apart
 * and turns text into the mode that the config carries.
 */
#include "synthetic/validation.hpp"

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include "ch/query.hpp"
#include "core/count_bounds.hpp"
#include "core/dijkstra.hpp"
#include "core/random.hpp"
#include "core/utf8.hpp"

namespace tarvik {

ValidationReport validate_distances(const TarvikGraph& graph,
                                    const std::function<double(std::uint32_t, std::uint32_t)>& hierarchy_distance,
                                    const ValidationConfig& config, const char* fn) {
    ValidationReport report;
    const std::uint32_t n = graph.node_count();
    const bool exhaustive = config.mode == ValidationMode::EXHAUSTIVE;
    if (!exhaustive) check_count_bound(fn, "pairs", config.pairs, kMaxValidationPairs);
    // With one node the redraw of t below could never differ from s and would loop forever, and
    // with none n - 1 would wrap around. Zero pairs draw nothing, so that case passes with an
    // empty report.
    if (!exhaustive && config.pairs > 0 && n < 2)
        throw std::invalid_argument(std::string(fn) + ": sampled validation needs at least two nodes");
    constexpr double kMaxFinite = std::numeric_limits<double>::max();

    // Returns false when the comparison must stop.
    auto compare = [&](std::uint32_t s, std::uint32_t t) {
        const double ref = dijkstra_pair(graph, s, t);
        const double ch = hierarchy_distance(s, t);
        ++report.pairs_tested;
        bool agree;
        if (ref == INF_DISTANCE && ch == INF_DISTANCE) {
            agree = true;
        } else if (ref > kMaxFinite || ch > kMaxFinite) {
            // Only +infinity exceeds the largest finite double. A NaN fails both tests and goes on
            // to the subtraction, where the NaN difference fails the tolerance test.
            agree = false;
        } else {
            const double diff = std::fabs(ref - ch);
            if (diff > report.max_absolute_error) report.max_absolute_error = diff;  // NaN leaves it
            // Written with >= on the tolerance so that a NaN difference gives false. With
            // tolerance 1e-6, distances 10 and 10.0000005 differ by about 5e-7 and agree, while 10
            // and 10.001 do not.
            agree = config.tolerance >= diff;
        }
        if (agree) return true;
        report.passed = false;
        ++report.mismatches;
        report.mismatch_details.emplace_back(s, t, ref, ch);
        return !config.stop_on_first_mismatch;
    };

    // Pairs are produced as they are compared: no draw depends on a distance, so this visits the
    // same list, in the same order, as drawing all of it first, without holding n(n-1) pairs.
    if (exhaustive) {
        for (std::uint32_t s = 0; s < n; ++s)
            for (std::uint32_t t = 0; t < n; ++t)
                if (s != t && !compare(s, t)) return report;
        return report;
    }
    if (config.pairs == 0) return report;
    rng::Engine gen(config.seed);
    for (std::uint32_t i = 0; i < config.pairs; ++i) {
        // The draw order, s first and then t with its redraws, is part of the result: swapping it
        // would pick other pairs for the same seed.
        const auto s = static_cast<std::uint32_t>(rng::uniform_closed(gen, 0, n - 1));
        auto t = static_cast<std::uint32_t>(rng::uniform_closed(gen, 0, n - 1));
        while (t == s) t = static_cast<std::uint32_t>(rng::uniform_closed(gen, 0, n - 1));
        if (!compare(s, t)) break;
    }
    return report;
}

ValidationMode parse_validation_mode(const std::string& mode) {
    if (mode == "exhaustive") return ValidationMode::EXHAUSTIVE;
    if (mode == "sampled") return ValidationMode::SAMPLED;
    throw std::invalid_argument("validate: mode must be 'exhaustive' or 'sampled', got '" + valid_utf8(mode) + "'");
}

ValidationReport validate_ch(const TarvikGraph& graph, const CHQuery& ch_query, ValidationConfig config) {
    // A hierarchy of another graph would be queried with ids it does not have.
    if (ch_query.num_nodes() != graph.node_count())
        throw std::invalid_argument("validate: ch does not match graph");
    return validate_distances(
        graph, [&](std::uint32_t s, std::uint32_t t) { return ch_query.distance(s, t); }, config, "validate");
}

}  // namespace tarvik
