#include "core/edge_filter.hpp"
#include "hook.hpp"

using namespace tarvik;

TARVIK_HOOK(edge_filter) {
    // Answers of a filter made in Python for the given edge indices.
    m.def("edge_filter_answers", [](const EdgeFilter& f, const std::vector<std::uint32_t>& edges) {
        std::vector<bool> out;
        for (auto e : edges) out.push_back(f(e));
        return out;
    });
    m.def("edge_filter_empty_default", []() { return !EdgeFilter{}.has_value(); });
}
