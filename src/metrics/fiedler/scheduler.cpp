#include "metrics/fiedler/scheduler.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>
#include <utility>

#include <sys/resource.h>
#ifdef __GLIBC__
#include <malloc.h>
#endif
#include <unistd.h>

namespace tarvik::fiedler {

namespace {

double wall_seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

constexpr double NO_PROJECTION = std::numeric_limits<double>::quiet_NaN();

// Set on the threads run_on_threads makes.
thread_local bool method_thread = false;


// Memory a thread of a method needs beyond what the process holds: its stack (the process's stack
// limit) and the heap of its own the C library makes at its first allocation, whose 64 MiB it may fill
// and keep, and for which it reserves twice that address space to align it. Without room for that
// heap, the thread's every allocation takes pages of its own (an incomplete factor's lists, 4 KiB an
// entry), and the thread-local data the C++ runtime makes when it first throws cannot be had, which
// ends the process. A thread makes its heap before its method begins, and the one that made it waits
// for that (run_on_threads), so the room is read as each thread is made. A margin of MARGIN_BYTES over
// all of them.
constexpr double HEAP_BYTES = 64.0 * (1 << 20);
constexpr double HEAP_RESERVATION_BYTES = 2.0 * HEAP_BYTES;
constexpr double UNLIMITED_STACK_BYTES = 32.0 * (1 << 20);
constexpr double MARGIN_BYTES = 16.0 * (1 << 20);

// Whether the memory caps leave `threads` threads their room: the address-space cap (ulimit -v) their
// stacks and their heaps' reservations, the data cap (ulimit -d), which counts memory as it is made
// writable, their stacks and their heaps.
bool room_for_threads(std::size_t threads) {
    const MemoryRoom room = memory_room_by_cap();
    if (threads == 0 || (std::isinf(room.address_space) && std::isinf(room.data))) return true;
    rlimit stack_limit{};
    const double stack = getrlimit(RLIMIT_STACK, &stack_limit) == 0 && stack_limit.rlim_cur != RLIM_INFINITY
                             ? static_cast<double>(stack_limit.rlim_cur)
                             : UNLIMITED_STACK_BYTES;
    const double count = static_cast<double>(threads);
    return room.address_space >= count * (stack + HEAP_RESERVATION_BYTES) + MARGIN_BYTES &&
           room.data >= count * (stack + HEAP_BYTES) + MARGIN_BYTES;
}

// Runs `run(m)` for each of `methods` methods under `race`: the first on the caller's thread, each other
// where the race says it is due: on the caller's thread once that is free, else on a thread of its own,
// made then, which makes the per-thread state the C++ runtime needs to throw and its heap before its
// method begins (a thread that first throws for want of memory cannot make that state, and the C library
// ends the process). A method whose thread cannot be made (for want of threads or memory, where the
// memory caps leave too little room for a thread's stack and heap, or where bit m - 1 of
// `staged_failures` is set) runs on the caller's thread once that is free, the later ones first. A call
// whose first method answers as expected makes no thread. `run` must not throw.
void run_on_threads(Race& race, std::size_t methods, std::uint32_t staged_failures,
                    const std::function<void(std::size_t)>& run) {
    if (methods == 0) return;
    make_exception_state();
    std::vector<std::thread> threads;
    threads.reserve(methods);  // no allocation once a thread runs
    std::mutex mutex;
    std::condition_variable arrived_cv;
    std::size_t arrived = 0;
    race.set_launcher([&](std::size_t m) {
        if ((m - 1 < 32 && ((staged_failures >> (m - 1)) & 1u)) || !room_for_threads(1)) return false;
        std::unique_lock<std::mutex> lock(mutex);
        try {
            threads.emplace_back([&, m] {
                method_thread = true;
                make_exception_state();
                make_heap();
                {
                    std::lock_guard<std::mutex> arrival(mutex);
                    ++arrived;
                }
                arrived_cv.notify_all();
                run(m);
            });
        } catch (...) {
            return false;
        }
        // The thread has made its state and its heap before the method that made it goes on to
        // allocate more.
        arrived_cv.wait(lock, [&] { return arrived == threads.size(); });
        return true;
    });
    for (std::optional<std::size_t> m = 0; m; m = race.caller_next()) run(*m);
    // Every method has finished: the threads have ended, or are about to.
    for (std::thread& t : threads) t.join();
    race.set_launcher({});
}

}  // namespace

Race::Race(std::size_t methods, int threads, double share, Clock clock)
    : clock_fn_(std::move(clock)), clock_(methods, 0.0), resumed_(methods, 0.0), expected_(methods, 0.0), answer_expected_(methods, 0.0),
      left_(methods, NO_PROJECTION), projected_at_(methods, 0.0), credit_(methods, 0.0), made_at_(methods, NO_PROJECTION),
      least_(methods, 0.0), least_at_(methods, 0.0),
      rank_(methods), active_(methods, true), running_(methods, false), launched_(methods, false), held_(methods, false),
      crowded_(methods, false), answerless_(methods, false), ran_out_(methods, false), threads_(static_cast<std::size_t>(std::max(1, threads))),
      share_(std::max(share, 0.0)) {
    for (std::size_t m = 0; m < methods; ++m) rank_[m] = m;
    if (methods > 0) launched_[0] = true;  // the caller's thread begins with it
    led_.assign(methods, 0.0);
    lead_since_.assign(methods, 0.0);
    note_leader();
}

void Race::expect(std::size_t m, double seconds, double answer_seconds) {
    std::lock_guard<std::mutex> lock(mutex_);
    expected_[m] = std::max(seconds, 0.0);
    answer_expected_[m] = answer_seconds > 0.0 ? answer_seconds : expected_[m];
}

void Race::set_launcher(Launcher launch) {
    std::lock_guard<std::mutex> lock(mutex_);
    launch_ = std::move(launch);
    caller_ = std::this_thread::get_id();
}

std::optional<std::size_t> Race::caller_next() {
    std::unique_lock<std::mutex> lock(mutex_);
    caller_free_ = true;
    for (;;) {
        if (for_caller_) {
            const std::size_t m = *for_caller_;
            for_caller_.reset();
            return m;
        }
        const bool stop = concluded_ || winner_.has_value();
        // Methods never begun end here, unrun, once another has answered or none can.
        if (stop)
            for (std::size_t j = 0; j < active_.size(); ++j)
                if (active_[j] && !launched_[j]) active_[j] = false;
        note_leader();
        // A method left without a thread of its own, the later ones first: the exact factor's cost is
        // bounded by its count, the iterations' is not.
        for (std::size_t j = held_.size(); j-- > 0;)
            if (active_[j] && held_[j]) {
                held_[j] = false;
                launched_[j] = true;
                caller_free_ = false;
                note_leader();
                changed_.notify_all();
                return j;
            }
        if (!stop) launch_due(lock);
        if (for_caller_) continue;
        if (std::none_of(active_.begin(), active_.end(), [](bool a) { return a; })) {
            caller_free_ = false;
            return std::nullopt;
        }
        changed_.wait_for(lock, std::chrono::duration<double>(TURN));
    }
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
    reprice(lock);
    if (past_bound(m)) {
        stopped_by_bound_ = true;
        throw Overtaken{};
    }
    std::optional<std::size_t> lead = leader();
    // A leader that does not project is taken to need at least as long again as it has run: once it
    // has run longer than a follower's projection, as that follower projected it, the follower takes
    // the lead (a follower that projects once, and then runs at its share without projecting again,
    // would else wait for the leader to project).
    if (lead == m && share_ > 0.0 && std::isnan(left_[m]))
        for (std::size_t j : rank_)
            if (j != m && active_[j] && !held_[j] && left_[j] < time_of(m)) {
                pass_lead(m, j);
                changed_.notify_all();
                lead = leader();
                break;
            }
    if (lead == m) {
        // A follower has come due: on a free thread it takes it; where none is free, the leader's.
        const std::optional<std::size_t> due_next = next();
        if (due_next && *due_next != m) {
            if (running_count_ >= threads_) {
                hand_over(m);
                launch_due(lock);
                take_turn(m, lock);
            } else {
                launch_due(lock);
                changed_.notify_all();
            }
        }
    } else if (!due(m, 0.0)) {
        hand_over(m);
        launch_due(lock);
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
    auto lead_with = [&](std::size_t j) { pass_lead(*lead, j); };
    if (m != *lead) {
        // A follower whose projection is far sooner than the leader's takes the lead; from a leader that
        // does not project, which is taken to need at least as long again as it has run, one whose
        // projection is sooner than that (no margin: such a leader cannot take the lead back).
        if (std::isnan(left_[*lead]) ? left_[m] < time_of(*lead) : HAND_OVER_MARGIN * left_[m] < left_[*lead])
            lead_with(m);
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

void Race::at_least(std::size_t m, double seconds) {
    std::lock_guard<std::mutex> lock(mutex_);
    least_[m] = seconds > 0.0 ? seconds : 0.0;  // NaN: no floor
    least_at_[m] = time_of(m);
}

void Race::pass_lead(std::size_t lead, std::size_t j) {
    rank_.erase(std::find(rank_.begin(), rank_.end(), j));
    rank_.insert(std::find(rank_.begin(), rank_.end(), lead), j);
    led_by_another_ = lead_passed_ = true;
    note_leader();
}

void Race::wait_for_others(std::size_t m, double seconds) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (leader() == m) return;
    const double t = now(m);
    clock_[m] += t - resumed_[m];
    resumed_[m] = t;
    credit_[m] = std::max(seconds, 0.0);
    hand_over(m);
    launch_due(lock);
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
    ran_out_[m] = true;
    if (own_thread) crowded_[m] = true;
    for (std::size_t j = 0; j < clock_.size(); ++j)
        if (j != m && active_[j] && time_of(j) > 0.0) crowded_[m] = true;
    if (crowded_[m] || leader() != m || short_of_memory_) return;
    short_of_memory_ = m;
    bound_expected_ = MEMORY_BOUND_FACTOR * answer_expected_[m];
    price_bound();
}

void Race::price_bound() { bound_ = std::max(bound_expected_ * speed_ratio_, MEMORY_BOUND_FLOOR); }

double Race::spent() const {
    double spent = spent_before_;
    for (std::size_t j = 0; j < clock_.size(); ++j) spent += time_of(j);
    return spent;
}

void Race::reprice(std::unique_lock<std::mutex>& lock) {
    if (!speed_ || repricing_ || !std::isfinite(bound_expected_) || spent() < reprice_at_) return;
    repricing_ = true;
    lock.unlock();
    double speed = std::numeric_limits<double>::quiet_NaN();
    try {
        speed = speed_();
    } catch (...) {
    }
    lock.lock();
    repricing_ = false;
    if (speed > 0.0 && std::isfinite(speed)) {
        ++repriced_;
        speed_ratio_ = std::min(speed_ratio_, std::max(speed, REPRICE_LEAST_SPEED));
    }
    price_bound();
    const double now = spent();
    reprice_at_ = std::max(REPRICE_GROWTH * now, now + REPRICE_GAP);
}

bool Race::past_bound(std::size_t m) const {
    if (!std::isfinite(bound_) || (short_of_memory_ && m == *short_of_memory_)) return false;
    // The running time of every method since the race began, the one that ran out included.
    const double spent = this->spent();
    // What the method still projects, less what it has run since it projected.
    const double left = std::isnan(left_[m]) ? 0.0 : std::max(left_[m] - (time_of(m) - projected_at_[m]), 0.0);
    // And what it needs at least, less what it has run since it said so.
    const double least = std::max(least_[m] - (time_of(m) - least_at_[m]), 0.0);
    return spent + std::max(left, least) > bound_;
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
    std::unique_lock<std::mutex> lock(mutex_);
    if (leader() == m) led_by_another_ = true;
    active_[m] = false;
    if (running_[m]) {
        clock_[m] += now(m) - resumed_[m];
        hand_over(m);
    }
    note_leader();
    // The caller's thread is about to ask for its next method itself; another thread ends here, and
    // the method due next, where it has no stack yet, is given one.
    if (std::this_thread::get_id() != caller_) launch_due(lock);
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

// What the followers have run since they last led: a method that passed the lead follows at its share
// of what it runs from then on, not of what it ran ahead.
double Race::followers_time(std::size_t lead) const {
    double total = 0.0;
    for (std::size_t j = 0; j < clock_.size(); ++j)
        if (j != lead && active_[j]) total += time_of(j) - led_[j];
    return total;
}

void Race::note_leader() {
    const std::optional<std::size_t> lead = leader();
    if (lead == noted_leader_) return;
    if (noted_leader_) led_[*noted_leader_] += time_of(*noted_leader_) - lead_since_[*noted_leader_];
    if (lead) lead_since_[*lead] = time_of(*lead);
    noted_leader_ = lead;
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

// A method waits to run where it is active and not running: on a stack of its own, or, where it has
// none yet, for the schedule to give it one (launch_due); not one that waits for the caller's thread.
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
    while (!(stopped(m) || (running_count_ < threads_ && next() == m))) {
        launch_due(lock);
        if (stopped(m) || (running_count_ < threads_ && next() == m)) break;
        changed_.wait_for(lock, std::chrono::duration<double>(TURN));
    }
    if (stopped(m)) throw Overtaken{};
    running_[m] = true;
    ++running_count_;
    resumed_[m] = now(m);
    changed_.notify_all();
}

void Race::launch_due(std::unique_lock<std::mutex>& lock) {
    while (!concluded_ && !winner_ && running_count_ < threads_) {
        const std::optional<std::size_t> m = next();
        if (!m || launched_[*m]) return;
        launched_[*m] = true;
        if (caller_free_) {
            caller_free_ = false;
            for_caller_ = *m;
            changed_.notify_all();
            return;
        }
        const std::optional<std::size_t> lead = leader();
        const double at = lead ? time_of(*lead) : NO_PROJECTION;
        bool made = false;
        // One that returns nothing as soon as it runs is not worth a thread: it waits for the caller's.
        if (launch_ && !answerless_[*m]) {
            lock.unlock();
            made = launch_(*m);
            lock.lock();
        }
        if (made) {
            ++threads_made_;
            made_at_[*m] = at;
        } else {
            launched_[*m] = false;
            held_[*m] = true;
            note_leader();
        }
        changed_.notify_all();
    }
}

Meter::Meter() : started_(wall_seconds()) {}
Meter::Meter(Race& race, std::size_t method) : race_(&race), method_(method), started_(wall_seconds()) {}

double Meter::clock() const { return race_ ? race_->clock(method_) : wall_seconds() - started_; }

void make_heap() {
    // The pointer is read back for its side effect: a pair of calls whose result goes unused may be
    // left out.
    void* volatile block = std::malloc(64);
    std::free(block);
}

bool on_thread_of_its_own() { return method_thread; }

void give_back_free_memory() {
#ifdef __GLIBC__
    malloc_trim(0);
#endif
}

MemoryRoom memory_room_by_cap() {
    const double none = std::numeric_limits<double>::infinity();
    rlimit as{}, data{};
    const bool as_set = getrlimit(RLIMIT_AS, &as) == 0 && as.rlim_cur != RLIM_INFINITY;
    const bool data_set = getrlimit(RLIMIT_DATA, &data) == 0 && data.rlim_cur != RLIM_INFINITY;
    if (!as_set && !data_set) return {none, none};
    // What the process holds: its size and its private writable memory, in KiB. Where they cannot be
    // read, a cap leaves no room that can be counted on.
    double size = -1.0, writable = -1.0;
    if (std::FILE* status = std::fopen("/proc/self/status", "r")) {
        char line[256];
        while (std::fgets(line, sizeof line, status)) {
            unsigned long kib = 0;
            if (std::sscanf(line, "VmSize: %lu kB", &kib) == 1) size = static_cast<double>(kib) * 1024.0;
            if (std::sscanf(line, "VmData: %lu kB", &kib) == 1) writable = static_cast<double>(kib) * 1024.0;
        }
        std::fclose(status);
    }
    auto left = [](bool set, const rlimit& cap, double held) {
        if (!set) return std::numeric_limits<double>::infinity();
        return held < 0.0 ? -1.0 : static_cast<double>(cap.rlim_cur) - held;
    };
    return {left(as_set, as, size), left(data_set, data, writable)};
}

double memory_room() {
    const MemoryRoom room = memory_room_by_cap();
    return std::min(room.address_space, room.data);
}

void make_exception_state() {
    // The count is read for its side effect: the function is declared pure, and a call whose result
    // went unused would be left out.
    volatile int uncaught = std::uncaught_exceptions();
    (void)uncaught;
}


Result run_schedule(const Plan& plan, const std::function<Outcome(std::size_t, const Meter&)>& run) {
    Result result;
    const std::size_t n = plan.expected.size();
    result.running_time.assign(n, 0.0);
    result.thread_made_at.assign(n, NO_PROJECTION);
    std::vector<bool> ran_out(n, false);
    std::exception_ptr memory_error;
    // The method whose want of memory bounded the others, the bound (as priced before the machine's speed
    // was gauged again, and the speed it was re-priced by), and the seconds spent of it.
    std::optional<std::size_t> short_method;
    double bound_expected = std::numeric_limits<double>::infinity(), memory_speed = 1.0, memory_spent = 0.0;
    // `which`: the methods that run, in order; in turn, each runs to its end before the next begins, all
    // on the caller's thread.
    auto schedule = [&](const std::vector<std::size_t>& which, bool in_turn) {
        Race::Clock clock;
        if (plan.clock) clock = [&](std::size_t k) { return plan.clock(which[k]); };
        Race race(which.size(), in_turn ? 1 : plan.threads, in_turn ? 0.0 : FOLLOWER_SHARE, clock);
        if (plan.speed) race.set_speed(plan.speed);
        if (short_method) race.inherit_bound(bound_expected, memory_speed, memory_spent);
        for (std::size_t k = 0; k < which.size(); ++k) {
            race.expect(k, plan.expected[which[k]],
                        which[k] < plan.answer_expected.size() ? plan.answer_expected[which[k]] : 0.0);
            if (k < plan.may_answer.size() && !plan.may_answer[which[k]]) race.without_answer(k);
        }
        const std::thread::id caller = std::this_thread::get_id();
        run_on_threads(race, which.size(), in_turn ? 0 : plan.staged_thread_failures, [&](std::size_t k) {
            try {
                const Meter meter(race, k);
                race.start(k);
                switch (run(which[k], meter)) {
                    case Outcome::answered: race.answer(k); break;
                    case Outcome::none_can_answer: race.conclude(k); break;
                    case Outcome::failed: break;
                }
            } catch (const Overtaken&) {
            } catch (const std::bad_alloc&) {
                race.out_of_memory(k, std::current_exception(), std::this_thread::get_id() != caller);
            } catch (...) {
                // Any other failure leaves this method without an answer, as a failed run does.
            }
            race.finish(k);
        });
        result.threads_made += race.threads_made();
        result.repriced += race.repriced();
        result.lead_passed = result.lead_passed || race.lead_passed();
        for (std::size_t k = 0; k < which.size(); ++k) {
            result.running_time[which[k]] += race.running_time(k);
            if (!std::isnan(race.thread_made_at(k))) result.thread_made_at[which[k]] = race.thread_made_at(k);
        }
        if (race.winner()) result.winner = which[*race.winner()];
        // A method run again answers for its want of memory the first time.
        for (std::size_t k = 0; k < which.size(); ++k) ran_out[which[k]] = race.ran_out(k);
        if (race.memory_error()) memory_error = race.memory_error();
        if (race.short_of_memory()) {
            // Methods run again alone run under the bound it set, less what this race spent of it.
            short_method = which[*race.short_of_memory()];
            bound_expected = race.memory_bound_expected();
            memory_speed = race.memory_speed();
            memory_spent = 0.0;
            for (std::size_t k = 0; k < which.size(); ++k) memory_spent += race.running_time(k);
        }
        if (race.stopped_by_bound() && short_method) result.short_of_memory = short_method;
        result.concluded = result.concluded || race.concluded();
        std::vector<std::size_t> crowded;
        if (!race.concluded())
            for (std::size_t k : race.crowded_out()) crowded.push_back(which[k]);
        return crowded;
    };
    std::vector<std::size_t> all(n);
    for (std::size_t m = 0; m < n; ++m) all[m] = m;
    const std::vector<std::size_t> crowded = schedule(all, plan.in_turn);
    if (!result.winner && !crowded.empty()) {
        // The threads have ended; what their heaps hold free goes back, before a method that may need
        // it runs again.
        give_back_free_memory();
        result.run_again = crowded.size();
        schedule(crowded, true);
    }
    if (!result.winner && std::find(ran_out.begin(), ran_out.end(), true) != ran_out.end()) {
        result.memory_error = memory_error;
    } else {
        result.short_of_memory.reset();
    }
    return result;
}

}  // namespace tarvik::fiedler
