#pragma once
// How many threads a parallel loop should start. Starting a team costs tens of microseconds on an
// idle machine and, on a busy one, as long as it takes the scheduler to run every member: a loop
// whose work is small against that runs faster on the calling thread alone. Callers estimate
// their loop's work in the units below; the result never depends on the team size.
#include <omp.h>

#include <algorithm>
#include <cstdint>

namespace tarvik {

// Work units (about one arc relaxation of a shortest-path search, a few nanoseconds) that keep
// one thread busy for about a millisecond: below this a thread costs more than it brings.
inline constexpr std::uint64_t WORK_PER_THREAD = 30'000;

// Threads for a loop of `items` iterations worth `work` units together: one per WORK_PER_THREAD
// units, at most one per iteration and at most the runtime's cap, at least one.
inline int team_size(std::uint64_t work, std::uint64_t items) {
    const std::uint64_t cap = static_cast<std::uint64_t>(std::max(1, omp_get_max_threads()));
    return static_cast<int>(std::max<std::uint64_t>(1, std::min({cap, items, work / WORK_PER_THREAD})));
}

}  // namespace tarvik
