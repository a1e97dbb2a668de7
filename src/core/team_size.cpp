#include "core/team_size.hpp"

#include <omp.h>
#include <pthread.h>
#include <time.h>

#include <algorithm>
#include <cmath>

namespace tarvik {

namespace {

// A team whose members together ran for less than this many times the region's wall time gave
// too little over the calling thread alone to be worth the risk (members that wait for a core
// drag the region's end). An uneven loop on an idle machine may land below it too: its next
// teams then wait a while, which costs that loop nothing.
constexpr double MIN_GAIN = 1.5;
// Older outcomes say nothing about the machine now: after a team that did not pay off, teams are
// tried again after a second, and after each further one that did not, twice as long (at most
// this long), so a lasting load costs few probes.
constexpr double MAX_MEMORY_SECONDS = 16.0;

// A team that failed says little about loops with far more work per thread (their members
// wait for a core once, then work long): those are still tried.
constexpr double LARGER_LOOP = 8.0;
constexpr double SECONDS_PER_UNIT = 33e-9;

// Teams in a row that did not pay off, the processor time per member of the last of them, and
// when the last timed team ran (omp_get_wtime).
std::atomic<int> g_unpaid{0};
std::atomic<double> g_unpaid_member_seconds{0.0};
std::atomic<double> g_timed_at{-1e300};

// Set once this process asked the thread runtime for a team of more than one thread (see the
// wrappers at the end of this file), before the runtime starts it.
std::atomic<bool> g_team_asked{false};

// Set in a child made by fork() of a process that had asked for such a team, from the handler
// registered below, before fork() returns there. A team the child starts itself does not set it:
// the runtime's threads are then the child's own.
std::atomic<bool> g_forked_child{false};

void note_forked_child() noexcept {
    g_forked_child.store(g_team_asked.load(), std::memory_order_relaxed);
}

// Registered when the library is loaded, before any region can have run.
[[maybe_unused]] const int g_fork_handler = pthread_atfork(nullptr, nullptr, note_forked_child);

// A region asks the runtime for `num_threads` threads, 0 for its default (a false `if` clause asks
// for one). Whether the runtime then gives fewer (inside another team, say) does not matter: the
// mark only makes children of this process run their regions on one thread.
void note_team_request(unsigned num_threads) noexcept {
    const bool team = num_threads == 0 ? omp_get_max_threads() > 1 : num_threads > 1;
    if (team && !g_team_asked.load(std::memory_order_relaxed)) g_team_asked.store(true);
}

double thread_cpu_seconds() noexcept {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + 1e-9 * static_cast<double>(ts.tv_nsec);
}

}  // namespace

int max_team_threads() {
    if (g_forked_child.load(std::memory_order_relaxed)) return 1;
    return std::max(1, omp_get_max_threads());
}

int team_size(std::uint64_t work, std::uint64_t items) {
    if (omp_get_active_level() >= omp_get_max_active_levels()) return 1;
    const auto cap = static_cast<std::uint64_t>(max_team_threads());
    const std::uint64_t threads = std::max<std::uint64_t>(1, std::min({cap, items, work / WORK_PER_THREAD}));
    if (threads == 1) return 1;
    const int unpaid = g_unpaid.load(std::memory_order_relaxed);
    const double per_thread = static_cast<double>(work / threads) * SECONDS_PER_UNIT;
    if (unpaid > 0 &&
        omp_get_wtime() - g_timed_at.load(std::memory_order_relaxed) <
            std::min(MAX_MEMORY_SECONDS, std::ldexp(1.0, unpaid - 1)) &&
        per_thread < LARGER_LOOP * g_unpaid_member_seconds.load(std::memory_order_relaxed))
        return 1;
    return static_cast<int>(threads);
}

TeamClock::TeamClock() : start_(omp_get_wtime()) {}

TeamClock::~TeamClock() {
    if (team_.load(std::memory_order_relaxed) < 2) return;  // the region ran on this thread alone
    const double wall = omp_get_wtime() - start_;
    const int team = team_.load(std::memory_order_relaxed);
    const double cpu = cpu_.load(std::memory_order_relaxed);
    if (cpu >= MIN_GAIN * wall) {
        g_unpaid.store(0, std::memory_order_relaxed);
    } else {
        g_unpaid.store(std::min(g_unpaid.load(std::memory_order_relaxed) + 1, 5), std::memory_order_relaxed);
        g_unpaid_member_seconds.store(cpu / team, std::memory_order_relaxed);
    }
    g_timed_at.store(omp_get_wtime(), std::memory_order_relaxed);
}

TeamClock::Member::Member(TeamClock& clock) noexcept : clock_(clock), cpu_start_(thread_cpu_seconds()) {
    clock_.team_.store(omp_get_num_threads(), std::memory_order_relaxed);
}

TeamClock::Member::~Member() {
    const double used = thread_cpu_seconds() - cpu_start_;
    double seen = clock_.cpu_.load(std::memory_order_relaxed);
    while (!clock_.cpu_.compare_exchange_weak(seen, seen + used, std::memory_order_relaxed)) {
    }
}

}  // namespace tarvik

// The thread runtime's entry points that start a team, as GCC calls them for `omp parallel` and
// `omp parallel sections`. The library is linked with --wrap for both (CMakeLists.txt), so every
// region of the library reaches the runtime through these, which note the request first. Other
// entry points that start a team (GOMP_parallel_loop_*, GOMP_teams*) are not called by the library
// as built; tests/test_forked_child.py checks that no other such import appears. Hidden: each
// module that links the library has its own.
extern "C" {
void __real_GOMP_parallel(void (*fn)(void*), void* data, unsigned num_threads, unsigned flags);
void __real_GOMP_parallel_sections(void (*fn)(void*), void* data, unsigned num_threads, unsigned count,
                                   unsigned flags);

[[gnu::visibility("hidden")]] void __wrap_GOMP_parallel(void (*fn)(void*), void* data, unsigned num_threads,
                                                        unsigned flags) {
    tarvik::note_team_request(num_threads);
    __real_GOMP_parallel(fn, data, num_threads, flags);
}

[[gnu::visibility("hidden")]] void __wrap_GOMP_parallel_sections(void (*fn)(void*), void* data, unsigned num_threads,
                                                                 unsigned count, unsigned flags) {
    tarvik::note_team_request(num_threads);
    __real_GOMP_parallel_sections(fn, data, num_threads, count, flags);
}
}
