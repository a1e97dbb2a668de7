// Closure-risk entry points without a Python binding of their own.
#include "hook.hpp"
#include "scenario/closure_risk.hpp"

using namespace tarvik;

TARVIK_HOOK(closure_risk) {
    // Tiers as plain ints in and out, so the hook registers no enum of its own.
    m.def("max_tier_on_path", [](const std::vector<std::uint8_t>& tiers, const std::vector<std::uint32_t>& path) {
        ClosureRiskData risk;
        for (std::uint8_t t : tiers) risk.edge_tiers.push_back(static_cast<ClosureRiskTier>(t));
        return static_cast<int>(risk.max_tier_on_path(path));
    });
}
