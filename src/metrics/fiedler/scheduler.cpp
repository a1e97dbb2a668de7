#include "metrics/fiedler/scheduler.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <system_error>
#include <thread>
#include <utility>

#include <sys/resource.h>
#include <unistd.h>

namespace tarvik::fiedler {

namespace {

double wall_seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

constexpr double NO_PROJECTION = std::numeric_limits<double>::quiet_NaN();

// Address space a thread of a method needs beyond what the process holds: its stack (the process's
// stack limit) and the heap of its own the C library makes at its first allocation, for which it
// reserves twice the heap's 64 MiB to align it. Without room for that heap, the thread's every
// allocation takes pages of its own (an incomplete factor's lists, 4 KiB an entry), and the
// thread-local data the C++ runtime makes when it first throws cannot be had, which ends the process.
// The threads make their heaps before any method begins (run_on_threads waits for them), so the room
// is read once, before. A margin of MARGIN_BYTES over all of them.
constexpr double HEAP_RESERVATION_BYTES = 128.0 * (1 << 20);
constexpr double UNLIMITED_STACK_BYTES = 32.0 * (1 << 20);
constexpr double MARGIN_BYTES = 16.0 * (1 << 20);

// Whether the process's address-space cap (ulimit -v) leaves `threads` threads their room.
bool room_for_threads(std::size_t threads) {
    rlimit limit{};
    if (threads == 0 || getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return true;
    rlimit stack_limit{};
    const double stack = getrlimit(RLIMIT_STACK, &stack_limit) == 0 && stack_limit.rlim_cur != RLIM_INFINITY
                             ? static_cast<double>(stack_limit.rlim_cur)
                             : UNLIMITED_STACK_BYTES;
    const long page = sysconf(_SC_PAGESIZE);
    unsigned long pages = 0;
    std::FILE* statm = std::fopen("/proc/self/statm", "r");
    if (!statm || page <= 0) {
        if (statm) std::fclose(statm);
        return false;
    }
    const bool read = std::fscanf(statm, "%lu", &pages) == 1;
    std::fclose(statm);
    if (!read) return false;
    const double held = static_cast<double>(pages) * static_cast<double>(page);
    return static_cast<double>(limit.rlim_cur) - held >=
           static_cast<double>(threads) * (stack + HEAP_RESERVATION_BYTES) + MARGIN_BYTES;
}

}  // namespace

Race::Race(std::size_t methods, int threads, double share, Clock clock)
    : clock_fn_(std::move(clock)), clock_(methods, 0.0), resumed_(methods, 0.0), expected_(methods, 0.0),
      left_(methods, NO_PROJECTION), projected_at_(methods, 0.0), credit_(methods, 0.0), rank_(methods), active_(methods, true),
      running_(methods, false), held_(methods, true), crowded_(methods, false), answerless_(methods, false), threads_(static_cast<std::size_t>(std::max(1, threads))),
      share_(std::max(share, 0.0)) {
    for (std::size_t m = 0; m < methods; ++m) rank_[m] = m;
    if (methods > 0) held_[0] = false;
}

void Race::expect(std::size_t m, double seconds) {
    std::lock_guard<std::mutex> lock(mutex_);
    expected_[m] = std::max(seconds, 0.0);
}

void Race::release(std::size_t m) {
    std::lock_guard<std::mutex> lock(mutex_);
    held_[m] = false;
    changed_.notify_all();
}

void Race::start(std::size_t m) {
    std::unique_lock<std::mutex> lock(mutex_);
    take_turn(m, lock);
}

void Race::charge(std::size_t m) {
    std::unique_lock<std::mutex> lock(mutex_);
    const double t = now(m);
    clock_[m] += t - resumed_[m];
    resumed_[m] = t;
    if (stopped(m)) throw Overtaken{};
    const std::optional<std::size_t> lead = leader();
    if (lead == m) {
        // A follower has come due: on a free thread it takes it; where none is free, the leader's.
        const std::optional<std::size_t> due_next = next();
        if (due_next && *due_next != m) {
            if (running_count_ >= threads_) {
                hand_over(m);
                take_turn(m, lock);
            } else {
                changed_.notify_all();
            }
        }
    } else if (!due(m, 0.0)) {
        hand_over(m);
        take_turn(m, lock);
    }
}

void Race::project(std::size_t m, double seconds_left) {
    std::lock_guard<std::mutex> lock(mutex_);
    left_[m] = std::max(seconds_left, 0.0);
    projected_at_[m] = time_of(m);
    const std::optional<std::size_t> lead = leader();
    // In turn, each method runs to its end before the next begins, whatever it projects.
    if (!lead || !(share_ > 0.0)) return;
    auto rank_of = [&](std::size_t j) {
        return static_cast<std::size_t>(std::find(rank_.begin(), rank_.end(), j) - rank_.begin());
    };
    auto lead_with = [&](std::size_t j) {
        rank_.erase(rank_.begin() + static_cast<std::ptrdiff_t>(rank_of(j)));
        rank_.insert(rank_.begin() + static_cast<std::ptrdiff_t>(rank_of(*lead)), j);
        led_by_another_ = lead_passed_ = true;
    };
    if (m != *lead) {
        // A follower whose projection is far sooner than the leader's takes the lead.
        if (!std::isnan(left_[*lead]) && HAND_OVER_MARGIN * left_[m] < left_[*lead]) lead_with(m);
    } else {
        std::optional<std::size_t> sooner, after;
        for (std::size_t j : rank_)
            if (j != m && active_[j] && !held_[j]) {
                if (!after && rank_of(j) > rank_of(m)) after = j;
                if (!std::isnan(left_[j]) && HAND_OVER_MARGIN * left_[j] < left_[m] && !sooner) sooner = j;
            }
        // A leader that cannot tell it will answer at all gives the lead to the next.
        if (sooner) {
            lead_with(*sooner);
        } else if (std::isinf(left_[m]) && after) {
            lead_with(*after);
        }
    }
    changed_.notify_all();
}

void Race::wait_for_others(std::size_t m, double seconds) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (leader() == m) return;
    const double t = now(m);
    clock_[m] += t - resumed_[m];
    resumed_[m] = t;
    credit_[m] = std::max(seconds, 0.0);
    hand_over(m);
    try {
        take_turn(m, lock);
    } catch (const Overtaken&) {
        credit_[m] = 0.0;
        throw;
    }
    credit_[m] = 0.0;
}

double Race::clock(std::size_t m) {
    std::lock_guard<std::mutex> lock(mutex_);
    return time_of(m);
}

void Race::without_answer(std::size_t m) {
    std::lock_guard<std::mutex> lock(mutex_);
    answerless_[m] = true;
}

bool Race::others_active(std::size_t m) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (std::size_t j = 0; j < active_.size(); ++j)
        if (j != m && active_[j] && !answerless_[j]) return true;
    return false;
}

bool Race::alongside(std::size_t j) {
    std::lock_guard<std::mutex> lock(mutex_);
    return j < clock_.size() && active_[j] && !held_[j] && share_ > 0.0;
}

void Race::answer(std::size_t m) {
    std::lock_guard<std::mutex> lock(mutex_);
    // A checked answer counts even where another method concluded meanwhile that none could be had.
    if (!winner_) winner_ = m;
    changed_.notify_all();
}

void Race::out_of_memory(std::size_t m, std::exception_ptr error, bool own_thread) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!memory_error_) memory_error_ = std::move(error);
    if (own_thread) crowded_[m] = true;
    for (std::size_t j = 0; j < clock_.size(); ++j)
        if (j != m && active_[j] && time_of(j) > 0.0) crowded_[m] = true;
}

std::vector<std::size_t> Race::crowded_out() const {
    std::vector<std::size_t> crowded;
    for (std::size_t m = 0; m < crowded_.size(); ++m)
        if (crowded_[m]) crowded.push_back(m);
    return crowded;
}

void Race::conclude(std::size_t) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!winner_) concluded_ = true;
    changed_.notify_all();
}

void Race::finish(std::size_t m) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (leader() == m) led_by_another_ = true;
    active_[m] = false;
    if (running_[m]) {
        clock_[m] += now(m) - resumed_[m];
        hand_over(m);
    }
    changed_.notify_all();
}

double Race::running_time(std::size_t m) {
    std::lock_guard<std::mutex> lock(mutex_);
    return time_of(m);
}

double Race::now(std::size_t m) const { return clock_fn_ ? clock_fn_(m) : wall_seconds(); }

double Race::time_of(std::size_t j) const { return clock_[j] + (running_[j] ? now(j) - resumed_[j] : 0.0); }

std::optional<std::size_t> Race::leader() const {
    for (std::size_t j : rank_)
        if (active_[j] && !held_[j]) return j;
    return std::nullopt;
}

double Race::followers_time(std::size_t lead) const {
    double total = 0.0;
    for (std::size_t j = 0; j < clock_.size(); ++j)
        if (j != lead && active_[j]) total += time_of(j);
    return total;
}

// Without a projection of the leader's, the gate opens once it has run EXPECTED_MARGIN times what was
// expected of it. With one, its own rate decides: the gate opens where the finish it projects lies
// that far past both what was expected of it and the least expected of a follower (the others are
// worth running only where one of them could answer sooner), or where the leader has run that far
// past the finish it projected.
bool Race::gate_open(std::size_t lead) const {
    if (led_by_another_) return true;
    const double spent = time_of(lead);
    if (std::isnan(left_[lead])) return spent >= EXPECTED_MARGIN * expected_[lead];
    const double finish = projected_at_[lead] + left_[lead];
    double cheapest = std::numeric_limits<double>::infinity();
    for (std::size_t j = 0; j < clock_.size(); ++j)
        if (j != lead && active_[j] && expected_[j] > 0.0) cheapest = std::min(cheapest, expected_[j]);
    const double worth = std::max(expected_[lead], std::isfinite(cheapest) ? cheapest : 0.0);
    return finish > EXPECTED_MARGIN * worth || spent >= EXPECTED_MARGIN * std::max(expected_[lead], finish);
}

// Whether follower `m` may run another `need` seconds within the share.
bool Race::due(std::size_t m, double need) const {
    const std::optional<std::size_t> lead = leader();
    if (!lead) return false;
    if (*lead == m) return true;
    if (!(share_ > 0.0) || !gate_open(*lead)) return false;
    return followers_time(*lead) + need <= share_ * time_of(*lead);
}

bool Race::waiting(std::size_t j) const { return active_[j] && !running_[j] && !held_[j]; }

// The method to take the next free thread: a waiting follower that has come due (TURN, or the step it
// is about to begin, within its share), the one that has run least first; else the leader.
std::optional<std::size_t> Race::next() const {
    const std::optional<std::size_t> lead = leader();
    if (!lead) return std::nullopt;
    std::optional<std::size_t> first;
    for (std::size_t j : rank_)
        if (j != *lead && waiting(j) && due(j, std::max(TURN, credit_[j])) &&
            (!first || time_of(j) < time_of(*first)))
            first = j;
    if (first) return first;
    if (waiting(*lead)) return lead;
    return std::nullopt;
}

void Race::hand_over(std::size_t m) {
    running_[m] = false;
    --running_count_;
    changed_.notify_all();
}

void Race::take_turn(std::size_t m, std::unique_lock<std::mutex>& lock) {
    // The wait is looked at again at least every TURN: a follower comes due as the leader's clock runs
    // on, which on several threads no step of its own tells.
    while (!(stopped(m) || (running_count_ < threads_ && next() == m)))
        changed_.wait_for(lock, std::chrono::duration<double>(TURN));
    if (stopped(m)) throw Overtaken{};
    running_[m] = true;
    ++running_count_;
    resumed_[m] = now(m);
    changed_.notify_all();
}

Meter::Meter() : started_(wall_seconds()) {}
Meter::Meter(Race& race, std::size_t method) : race_(&race), method_(method), started_(wall_seconds()) {}

double Meter::clock() const { return race_ ? race_->clock(method_) : wall_seconds() - started_; }

void make_exception_state() {
    // The count is read for its side effect: the function is declared pure, and a call whose result
    // went unused would be left out.
    volatile int uncaught = std::uncaught_exceptions();
    (void)uncaught;
}

void run_on_threads(Race& race, std::size_t methods, std::uint32_t staged_failures,
                    const std::function<void(std::size_t)>& run) {
    if (methods == 0) return;
    make_exception_state();
    std::vector<std::thread> threads;
    std::vector<std::size_t> on_caller;
    threads.reserve(methods);  // no allocation once a thread runs
    on_caller.reserve(methods);
    std::mutex mutex;
    std::condition_variable arrived_cv;
    std::size_t arrived = 0;
    const bool room = room_for_threads(methods - 1);
    for (std::size_t m = 1; m < methods; ++m) {
        bool started = false;
        try {
            if (!room || (m - 1 < 32 && ((staged_failures >> (m - 1)) & 1u)))
                throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
            threads.emplace_back([&, m] {
                make_exception_state();
                {
                    std::lock_guard<std::mutex> lock(mutex);
                    ++arrived;
                }
                arrived_cv.notify_all();
                run(m);
            });
            started = true;
        } catch (...) {
        }
        if (started) {
            race.release(m);
        } else {
            on_caller.push_back(m);
        }
    }
    {
        std::unique_lock<std::mutex> lock(mutex);
        arrived_cv.wait(lock, [&] { return arrived == threads.size(); });
    }
    run(0);
    // After the first, the later ones first: the exact factor's cost is bounded by its count, the
    // iterations' is not.
    for (auto m = on_caller.rbegin(); m != on_caller.rend(); ++m) {
        race.release(*m);
        run(*m);
    }
    for (std::thread& t : threads) t.join();
}

}  // namespace tarvik::fiedler
