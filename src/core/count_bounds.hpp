#pragma once
// Bounds on the counts callers pass to the area, scenario, simplification and self-check analyses.
// Each count sizes lists (per bin, tile, run, sample or grid point) up front or as the work
// proceeds, or the time of a call that cannot be interrupted, so a value far beyond any real use
// would ask for gigabytes or days; the bounds sit at or above real use and are checked before any
// work. Counts with bounds of their own elsewhere (stochastic runs) keep them.
#include <cstdint>
#include <stdexcept>
#include <string>

namespace tarvik {

inline constexpr std::uint64_t kMaxAngularBins = std::uint64_t{1} << 16;  // 65,536 compass sectors
inline constexpr std::uint64_t kMaxTiles = 1'000'000;                     // tiles of one tiled analysis
inline constexpr std::uint64_t kMaxMonteCarloRuns = std::uint64_t{1} << 20;  // 1,048,576 random runs
inline constexpr std::uint64_t kMaxOdSamples = std::uint64_t{1} << 20;       // 1,048,576 pair draws
inline constexpr std::uint64_t kMaxSampledPairs = std::uint64_t{1} << 24;    // 16,777,216 sampled pairs
inline constexpr std::uint64_t kMaxEnsembleRuns = 10'000;                   // whole county analyses kept
inline constexpr std::uint64_t kMaxGridPoints = 10'000;                     // per weight, 4 analyses each
// Trip records the runs of one ensemble keep together (num_runs x od_sample_count), at most 120
// bytes each: about 2 GB at the bound. What the runs keep in all, the area's scores and bridges
// too, has a bound of its own once the area is known (kMaxEnsembleResultBytes).
inline constexpr std::uint64_t kMaxEnsembleTripRecords = std::uint64_t{1} << 24;  // 16,777,216
// Sampled pairs of a simplification's degradation estimate, a query pair each (tens of
// microseconds on a city's roads): about a minute on Porto at the bound.
inline constexpr std::uint64_t kMaxDegradationSamples = std::uint64_t{1} << 20;  // 1,048,576
// Trials of a fragility self-check, each a leave-one-out search over the whole graph per route
// edge: about a minute each on Porto, so the default count is also the most.
inline constexpr std::uint64_t kMaxValidationTrials = 100;
// Sampled pairs of a hierarchy check (validate), a plain Dijkstra each on the interpreter's
// thread: about 10.6 ms a pair on Porto's 273,499 nodes, so about 6 minutes there at the bound.
inline constexpr std::uint64_t kMaxValidationPairs = std::uint64_t{1} << 15;  // 32,768
// Bytes of the distance tables one progressive analysis holds at once: a row of the area's nodes
// per distinct origin, for the undisturbed table and each removal state being played.
inline constexpr std::uint64_t kMaxProgressiveTableBytes = std::uint64_t{1} << 31;  // 2 GiB

// invalid_argument "<fn>: <name> must be at most <bound>" when value is above bound.
inline void check_count_bound(const char* fn, const char* name, std::uint64_t value, std::uint64_t bound) {
    if (value > bound)
        throw std::invalid_argument(std::string(fn) + ": " + name + " must be at most " + std::to_string(bound));
}

}  // namespace tarvik
