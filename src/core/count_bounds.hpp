#pragma once
// Bounds on the counts callers pass to the area and scenario analyses. Each count sizes lists (per
// bin, tile, run, sample or grid point) up front or as the work proceeds, so a value far beyond any
// real use would ask for gigabytes; the bounds sit well above real use and are checked before any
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

// invalid_argument "<fn>: <name> must be at most <bound>" when value is above bound.
inline void check_count_bound(const char* fn, const char* name, std::uint64_t value, std::uint64_t bound) {
    if (value > bound)
        throw std::invalid_argument(std::string(fn) + ": " + name + " must be at most " + std::to_string(bound));
}

}  // namespace tarvik
