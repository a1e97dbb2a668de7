#pragma once
// The Fiedler value (algebraic connectivity) of a graph's unweighted, undirected shape: weights,
// directions and parallel arcs never change it. Graphs of at most 64 nodes are solved exactly;
// larger ones iteratively.
#include <cstdint>

#include "core/graph.hpp"

namespace tarvik {

// Fiedler value: the second smallest Laplacian eigenvalue, 0.0 for a graph that falls apart.
double algebraic_connectivity(const ArrayGraph& graph);

namespace detail {
// What tests turn or watch in the Fiedler computation: the factor's memory per entry of the input
// (each node and each edge) above which it is never made unless every iterative method fails (nor
// where it costs more than a Lanczos run may), the
// tightest tolerance a Lanczos run is given, failures staged where no small graph shows them, and the
// methods tried.
struct FiedlerLimits {
    std::int64_t factor_entries_per_input = 64;
    // A few units of rounding in products of the size of the shift; tests raise it to reach, on graphs
    // small enough to check densely, the ratio lambda_2 / shift of graphs with a hub and 40,000 nodes.
    double lanczos_tolerance_floor = 1e-15;
    bool staged_short_space = false;              // shift-invert by iterations starts in the short space
    bool staged_lanczos_first = false;            // the Lanczos run goes first whatever the probes predict
    bool staged_failed_probes = false;            // neither probe solve converges
    std::uint32_t staged_factor_entries = 0;      // added to the factor's count: past what the index holds
    std::uint32_t broken_incomplete_factors = 0;  // the first this many incomplete factors break down
    std::uint32_t throwing_runs = 0;              // bit k set: eigen-solver run k + 1 throws
    std::uint32_t failing_solve = 0;              // this shift-invert solve (from 1, over every run) falls short
    bool out_of_memory = false;                   // and throws std::bad_alloc
    std::uint32_t factorisations = 0;
    std::uint32_t runs = 0;  // eigen-solver runs: Lanczos and shift-invert
    std::uint32_t lanczos_runs = 0;
    std::uint32_t lanczos_iterations = 0;  // restarts + 1 of each Lanczos run that did not throw, summed
    std::uint32_t preconditioners = 0;  // conjugate-gradient set-ups: incomplete, shifted, diagonal
    bool diagonal_first = false;        // the probes found the diagonal the cheaper preconditioner
    bool shift_invert_first = false;    // and predicted shift-invert to answer sooner than a Lanczos run
    std::uint32_t solves = 0;           // shift-invert solves, over every run
    std::uint32_t hand_on_solves = 0;   // solves made when a short space last handed on to the full one
};
double algebraic_connectivity(const ArrayGraph& graph, FiedlerLimits& limits);
}  // namespace detail

}  // namespace tarvik
