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

// Work units (about one arc relaxation of a shortest-path search, 20 to 30 ns) that keep one
// thread busy for one to two milliseconds: below this a thread costs more than it brings once the
// machine is busy.
inline constexpr std::uint64_t WORK_PER_THREAD = 60'000;

// Threads for a loop of `items` iterations worth `work` units together: one per WORK_PER_THREAD
// units, at most one per iteration and at most the runtime's cap. One inside a region that can
// start no team of its own, and one for a while after a team did no better than a single thread
// (a second, doubling with every further such team up to 16 s; then a team is tried again).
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

}  // namespace tarvik
