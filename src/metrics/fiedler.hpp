#pragma once
// The Fiedler value (algebraic connectivity) of a graph's unweighted, undirected shape: weights,
// directions and parallel arcs never change it. Graphs of at most 64 nodes are decomposed densely;
// on larger ones one of several methods leads and the others follow it at a bounded share.
#include <cstdint>

#include "core/graph.hpp"

namespace tarvik {

// Fiedler value: the second smallest Laplacian eigenvalue, 0.0 for a graph that falls apart. For a
// connected graph the value is the Rayleigh quotient of a vector that passed a convergence test;
// std::runtime_error where no method converges; std::bad_alloc where none could get its memory.
double algebraic_connectivity(const ArrayGraph& graph);

namespace detail {
// The methods that seek lambda_2 above the dense size, and which of them answered.
enum class FiedlerMethod : int { none = 0, lanczos = 1, iterations = 2, factor = 3, factor_past_budget = 4 };

// What tests turn or watch in the Fiedler computation.
struct FiedlerLimits {
    // The exact factor's memory per entry of the input (each node and each edge): above it the factor
    // takes no part in the schedule, and is made only where every method in it has failed.
    std::int64_t factor_entries_per_input = 64;
    // A few units of rounding in products of the size of the shift; tests raise it to reach, on graphs
    // small enough to check densely, the ratio lambda_2 / shift of graphs with a hub and 40,000 nodes.
    double lanczos_tolerance_floor = 1e-15;
    std::uint32_t methods = 0b111;  // the methods scheduled: bit FiedlerMethod - 1 (the factor past the budget with the factor's)
    int threads = 0;                // methods that run at once; 0: the library's parallel regions' cap
    bool in_turn = false;           // the methods run one after another, each to its end, in their order
    std::uint32_t staged_thread_failures = 0;  // bit k set: the thread of the schedule's method k + 1 cannot be started
    double staged_expected = -1.0;  // where not negative, what is expected of every method (0: the gate opens at once)
    bool staged_threads_without_heap = false;  // every eigen-solver run on a thread the schedule made runs out
                                               // of memory, as where a cap left that thread no heap
    bool staged_failed_probes = false;            // neither probe solve converges
    std::uint32_t staged_factor_entries = 0;      // added to the factor's count: past what the index holds
    std::uint32_t broken_incomplete_factors = 0;  // the first this many incomplete factors break down
    std::uint32_t throwing_runs = 0;              // bit k set: each method's eigen-solver run k + 1 throws
    std::uint32_t failing_solve = 0;              // each method's solve of this number (from 1) falls short
    bool out_of_memory = false;                   // and the throwing runs throw std::bad_alloc
    bool unreliable_inertia = false;              // every factorisation of L - sigma I fails its check
    std::uint32_t untrusted_counts = 0;           // bit k set: the factor's count k + 1 of L - sigma I fails its check
    double staged_inflation = 0.0;  // the factor's shift-invert answer raised by this fraction, as if on a neighbour
    double staged_estimate = 0.0;   // where positive, the estimate of lambda_2 the factor's shift-invert run
                                    // hands inertia after each round
    bool staged_without_near = false;  // no isolation against a shift just below that run's estimate
    bool staged_remade_out_of_memory = false;  // and the factor it lets go runs out of memory made again
    double staged_bettered_start = 0.0;  // where positive, once the iterations' short space stalls, the start
                                         // vector is left a vector at this fraction of the residual the short
                                         // space began from, as a Lanczos run beside may leave one
    // Where positive, each method's clock runs this many times as fast as the wall's, as where a busy
    // machine gives each method that share of a core; with uneven clocks, method k's also jumps 0.1 s
    // ahead after every 0.05 (k + 1) s, as where a method waits for a core now and then.
    double staged_clock_rate = 0.0;
    bool staged_uneven_clocks = false;
    // Summed over every method that ran:
    std::uint32_t factorisations = 0;          // exact factors of the grounded Laplacian
    std::uint32_t inertia_factorisations = 0;  // factors of L - sigma I, whose pivots count eigenvalues
    std::uint32_t runs = 0;                    // eigen-solver runs: Lanczos and shift-invert
    std::uint32_t lanczos_runs = 0;
    std::uint32_t lanczos_iterations = 0;  // restarts + 1 of each round of each Lanczos run (rounds before a throw too)
    std::uint32_t preconditioners = 0;     // conjugate-gradient set-ups: incomplete, shifted, diagonal
    bool diagonal_first = false;           // the probes found the diagonal the cheaper preconditioner (no
                                           // probes where the exact factor made the incomplete one needless)
    std::uint32_t solves = 0;              // shift-invert and inverse-iteration solves
    std::uint32_t short_solves = 0;        // shift-invert solves that fell short of their tolerance (or failed)
    std::uint32_t hand_on_solves = 0;      // solves by iterations when a short space last handed on
    // The most a shift-invert run without the isolation said its method's solves could come to before its
    // first test: the solves made, and those it said it still needed (the most of any method).
    std::uint32_t floor_solves = 0;
    std::uint32_t threads_made = 0;        // threads the schedule made for the methods
    std::uint32_t run_again = 0;           // methods run again alone after they were crowded out of memory
    std::uint32_t repriced = 0;            // times a memory bound was priced again by the machine's speed
    bool lead_passed = false;              // a projection passed the lead from one method to another
    // Of the schedule: the method put first, from what is known before the work.
    FiedlerMethod first = FiedlerMethod::none;
    // Of the answer:
    FiedlerMethod method = FiedlerMethod::none;
    bool isolated = false;   // lambda_2 isolated by inertia, then its vector found by inverse iteration
    bool certified = false;  // a factorisation just below the value proved it within 5e-10
    bool priced_by_count = false;  // a count timed while shift-invert over the factor ran priced the isolation
};
double algebraic_connectivity(const ArrayGraph& graph, FiedlerLimits& limits);
}  // namespace detail

}  // namespace tarvik
