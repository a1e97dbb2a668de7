/*
 * Runs validate_distances from Python against a caller-supplied distance table and returns its
 * result as a dict, along with the pairs it queried.
 */
#include "core/graph.hpp"
#include "hook.hpp"
#include "synthetic/validation.hpp"

using namespace tarvik;

// Hierarchy distances come from a table (n x n, row = source), so that any disagreement can be staged.
TARVIK_HOOK(synthetic_validation) {
    m.def("validate_with_table",
          [](const ArrayGraph& graph, const std::vector<std::vector<double>>& table, std::int32_t mode,
             std::uint32_t pairs, std::uint64_t seed, double tolerance, bool stop) {
              // These values bind by position, so their order must follow ValidationConfig.
              ValidationConfig cfg{static_cast<ValidationMode>(mode), pairs, seed, tolerance, stop};
              // Filled by reference during validation; keeps call order and repeated pairs.
              std::vector<std::pair<std::uint32_t, std::uint32_t>> asked;
              auto r = validate_distances(
                  graph,
                  [&](std::uint32_t s, std::uint32_t t) {
                      asked.emplace_back(s, t);
                      // With at(), a table too small for the queried pair throws std::out_of_range
                      // instead of reading past the end.
                      return table.at(s).at(t);
                  },
                  cfg, "validate");
              py::dict d;
              d["passed"] = r.passed;
              d["pairs_tested"] = r.pairs_tested;
              d["mismatches"] = r.mismatches;
              d["max_absolute_error"] = r.max_absolute_error;
              d["details"] = r.mismatch_details;
              d["asked"] = asked;
              return d;
          });
}
