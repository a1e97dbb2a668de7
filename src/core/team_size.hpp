#pragma once
// How many threads a parallel loop should start. Gathering a team costs tens of microseconds on
// an idle machine; on a busy one the members wait for a core, the region cannot end before each
// has run, and members that are done spin while the others catch up. A loop whose work is small
// against that, or a machine on which recent teams delivered no more than one thread would, runs
// on the calling thread alone. Callers estimate their loop's work in the units below and time
// their regions with a TeamClock. The results of a loop never depend on the team size.
#include <atomic>
#include <cstdint>

namespace tarvik {

// Work units (about one arc relaxation of a shortest-path search, 20 to 35 ns) that keep one
// thread busy for one to two milliseconds: below this a thread costs more than it brings once the
// machine is busy.
inline constexpr std::uint64_t WORK_PER_THREAD = 60'000;

// Most threads a parallel region may have: the runtime's cap, or one in a process made by fork()
// unless its parent had a single thread at the fork, had never asked the runtime for a team of
// more than one thread and was not itself held to one. The runtime keeps a finished team's threads
// waiting for the next region and starts that region by waking them; a forked child inherits that
// record but not the threads, so a team there would wait for them for ever. A parent with other
// threads may hold such a record, of this library's teams or of any other library's on the same
// runtime, and so may a held parent (its own parent's record); only a child of a single thread that
// ran no such team is sure to hold none, and keeps the cap. Every region takes its size from here
// (or from team_size), so a cap set in the child, by set_max_threads or by any other library,
// cannot bring that wait back. The requests are noted where they reach the runtime, and the
// threads counted as the process forks (team_size.cpp).
int max_team_threads();

// Threads for a loop of `items` iterations worth `work` units together: one per WORK_PER_THREAD
// units, at most one per iteration and at most max_team_threads(). One inside a region that can
// start no team of its own, and one for a while after a team did no better than a single thread
// (a second, doubling with every further such team up to 16 s; then a team is tried again),
// unless this loop gives each thread far more work than that team's members had.
int team_size(std::uint64_t work, std::uint64_t items);

// What one region's team delivered: the processor time its members spent in the region against
// the region's wall time. Construct it on the calling thread right before the region and give
// each member a TeamClock::Member for the region's body (or each section's); the destructor
// records the outcome for team_size.
class TeamClock {
public:
    TeamClock();
    ~TeamClock();
    TeamClock(const TeamClock&) = delete;
    TeamClock& operator=(const TeamClock&) = delete;

    class Member {
    public:
        explicit Member(TeamClock& clock) noexcept;
        ~Member();
        Member(const Member&) = delete;
        Member& operator=(const Member&) = delete;

    private:
        TeamClock& clock_;
        double cpu_start_;
    };

private:
    double start_;
    std::atomic<double> cpu_{0.0};
    std::atomic<int> team_{0};  // threads of the region, as its members saw it
};

// One parallel loop over [0, count) on `threads` threads (on the calling thread alone below two),
// dynamic schedule in chunks of one iteration, timed by a TeamClock. Each thread makes its own
// state with make_state() on entering and runs body(state, i) for the iterations it takes;
// neither may throw (no exception may leave the region: catch and record inside).
template <class MakeState, class Body>
void team_for(int threads, std::int64_t count, MakeState&& make_state, Body&& body) {
    TeamClock clock;
#pragma omp parallel num_threads(threads) if (threads > 1)
    {
        const TeamClock::Member member(clock);
        auto state = make_state();
#pragma omp for schedule(dynamic, 1) nowait
        for (std::int64_t i = 0; i < count; ++i) body(state, i);
    }
}

// Stateless form for loops that keep nothing per thread.
template <class Body>
void team_for(int threads, std::int64_t count, Body&& body) {
    team_for(threads, count, [] { return 0; }, [&](int, std::int64_t i) { body(i); });
}

}  // namespace tarvik
