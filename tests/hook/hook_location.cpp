// Native-only parts of location fragility: the score of one removal state, a scored removal run,
// the removal count and the direction bins.
#include "area/location_fragility.hpp"
#include "area/location_scoring.hpp"
#include "hook.hpp"

using namespace tarvik;

TARVIK_HOOK(area_location) {
    // Returns (risk, disconnected_fraction, inflation_term, uncovered_fraction, bin_excess_stretch).
    m.def("score_location", [](const std::vector<double>& dist, const std::vector<double>& baseline,
                               const std::vector<std::uint32_t>& samples, const std::vector<std::uint32_t>& bins,
                               std::uint32_t bin_count) {
        const LocationScore s = score_location(dist, baseline, samples, bins, bin_count);
        return py::make_tuple(s.risk, s.disconnected_fraction, s.inflation_term, s.uncovered_fraction,
                              s.bin_excess_stretch);
    });
    // `order` holds (u, v, weight) in the graph's own ids; the baseline row comes from an
    // unblocked incremental search from `centre`.
    m.def("score_removal_order",
          [](const ArrayGraph& g, std::uint32_t centre, const std::vector<std::tuple<std::uint32_t, std::uint32_t, double>>& order,
             std::uint32_t k, const std::vector<std::uint32_t>& samples, const std::vector<std::uint32_t>& bins,
             std::uint32_t bin_count) {
              const LocalGraph local = build_local_graph(g);
              std::vector<SpEdge> edges;
              for (const auto& [u, v, w] : order) edges.push_back(SpEdge{u, v, w, u, v});
              const auto baseline = IncrementalSSSP(local, {centre}, {}).baseline_dist;
              return score_removal_order(local, centre, edges, k, samples, bins, bin_count, baseline);
          });
    m.def("location_removal_count", &location_removal_count);
    m.def("direction_bin", [](double lat0, double lon0, double lat, double lon, std::uint32_t bins) {
        return direction_bin(Coord{lat0, lon0}, Coord{lat, lon}, bins);
    });
}
