#include "core/team_size.hpp"

#include <fcntl.h>
#include <omp.h>
#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstddef>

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

// Set in a child made by fork() unless its parent is known to hold no record of a team, from the
// handlers registered below, before fork() returns there. A team the child starts itself does not
// set it: the runtime's threads are then the child's own.
std::atomic<bool> g_forked_child{false};

// Whether the child of the fork under way may keep the cap, worked out just before it (below).
std::atomic<bool> g_forking_alone{false};

// Whether the process has exactly one thread, from the thread count in /proc/self/stat (the 18th
// field after the command name's closing parenthesis; the name may hold any character). False
// where /proc cannot be read or reads otherwise. Runs inside fork(), so it takes no lock and
// allocates nothing.
bool process_has_one_thread() noexcept {
    const int saved_errno = errno;
    char text[1024];
    std::size_t length = 0;
    const int fd = ::open("/proc/self/stat", O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        while (length < sizeof text) {
            const ssize_t got = ::read(fd, text + length, sizeof text - length);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) break;
            length += static_cast<std::size_t>(got);
        }
        ::close(fd);
    }
    errno = saved_errno;
    const char* const end = text + length;
    const char* p = end;
    while (p != text && p[-1] != ')') --p;
    if (p == text) return false;
    for (int field = 0; field < 18; ++field) {
        if (p == end || *p != ' ') return false;
        const char* const start = ++p;
        p = std::find(p, end, ' ');
        if (field == 17) return p != end && p - start == 1 && *start == '1';
    }
    return false;
}

// Whether the child may keep the cap: only where its parent certainly holds no record of a team.
// A thread runtime keeps a finished team's threads alive, waiting for the next region, so a
// process whose only thread is the forking one holds no such record in any runtime; while that
// thread is inside fork() it starts no team and no other thread exists to start one, so a count
// of one still holds when the child is made. A process with more threads may hold a record, of
// this library's teams or any other library's: its children are held, and so are those of a held
// process (it has one thread but still carries its parent's record) and wherever the count fails.
// Skipped where the child is held anyway; otherwise one read of a small /proc file per fork.
void count_before_fork() noexcept {
    g_forking_alone.store(!g_forked_child.load(std::memory_order_relaxed) && !g_team_asked.load() &&
                              process_has_one_thread(),
                          std::memory_order_relaxed);
}

void note_forked_child() noexcept {
    g_forked_child.store(!g_forking_alone.load(std::memory_order_relaxed) || g_team_asked.load(),
                         std::memory_order_relaxed);
}

// Registered when the library is loaded, before any region can have run.
[[maybe_unused]] const int g_fork_handler = pthread_atfork(count_before_fork, nullptr, note_forked_child);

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
