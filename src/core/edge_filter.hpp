#pragma once
// Per-edge category ranks and the edge predicate that restricts an analysis to part of a network.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tarvik {

using RankTable = std::unordered_map<std::string, std::uint8_t>;

struct EdgeCategoryLabels {
    // Rank of edge i at position i (CSR edge order); lower is more important. Not tied to a graph:
    // may be shorter or longer than the edge count, and edges past the end carry no label.
    std::vector<std::uint8_t> categories;

    // Exact, case-sensitive lookup of each label; unknown labels get default_rank.
    static EdgeCategoryLabels from_strings(const std::vector<std::string>& labels, const RankTable& rank_map,
                                           std::uint8_t default_rank);
    // Built-in ranks of OpenStreetMap highway classes (motorway 0 .. service/living_street 6).
    static RankTable osm_road_ranks();
};

// Predicate over CSR edge indices: true keeps the edge. A default-constructed filter is empty and
// means "no filter"; users test it with has_value() before calling. A distinct wrapper type (not a
// bare std::function) so that the Python layer can hold it as an opaque object everywhere.
class EdgeFilter {
public:
    using Fn = std::function<bool(std::uint32_t)>;

    EdgeFilter() = default;
    explicit EdgeFilter(Fn fn) : fn_(std::move(fn)) {}

    bool has_value() const { return static_cast<bool>(fn_); }
    explicit operator bool() const { return has_value(); }
    // Calling an empty filter throws std::bad_function_call.
    bool operator()(std::uint32_t edge) const { return fn_(edge); }

private:
    Fn fn_;
};

// Copies the ranks (later changes to labels do not reach the filter); an edge past the end of the
// labels passes, any other passes when its rank is at most max_category.
EdgeFilter make_category_filter(const EdgeCategoryLabels& labels, std::uint8_t max_category);

}  // namespace tarvik
