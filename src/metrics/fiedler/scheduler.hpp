#pragma once
// The race between the methods: the threads they run on, the turns they take where threads are
// fewer, and the answer of the first that converges. It knows nothing of how they compute.
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "metrics/fiedler.hpp"
#include "metrics/fiedler/common.hpp"

namespace tarvik::fiedler {

// Thrown inside a method that can no longer win the race. Not a std::exception, so that nothing on
// its way out (the eigen-solvers, unless_thrown) takes it for a numerical failure.
struct Overtaken {};

// Running time a method may run ahead of one waiting for a thread before it hands its thread over:
// long against a switch between threads (microseconds), short against any answer worth racing for.
constexpr double TURN = 0.005;

// The race between the methods. How long a method takes cannot be known before it runs (it hangs on
// how lambda_2's neighbours crowd it, and on how the ordering fills the factor), so none is predicted:
// the methods run side by side, each on a thread of its own where the thread budget allows, and the
// first that converges wins; the others stop at their next step. Where fewer threads than methods may
// run, they take turns by the running time each has had: the one that has run least takes a free
// thread, and a method that has run TURN longer than one waiting hands its thread over at its next
// step. No method then runs longer than the winner by more than a turn, or a step that cannot be
// stopped once begun (an ordering, a factorisation), which it ends before it stops. The exact
// factorisation, the one such step whose time its count tells, is begun only once the others have
// run about as long (wait_for_others); the ordering is needed by two methods, and the incomplete
// factor's time cannot be told. A method that waits for another (for the ordering it makes, say)
// hands its thread over meanwhile.
class Race {
public:
    // `turn`: the running time a method may run ahead of one waiting before it hands its thread over.
    Race(std::size_t methods, int threads, double turn)
        : clock_(methods, 0.0), resumed_(methods), active_(methods, true), running_(methods, false), parked_(methods, false),
          held_(methods, true), threads_(static_cast<std::size_t>(std::max(1, threads))), turn_(turn) {
        held_[0] = false;
    }

    // Every method but the first is held, taking no turn, until released: once it has a thread of its
    // own, or, where none could be started, on a thread another method has finished with.
    void release(std::size_t m) {
        std::lock_guard<std::mutex> lock(mutex_);
        held_[m] = false;
        changed_.notify_all();
    }

    // Method `m` begins: it waits for a thread.
    void start(std::size_t m) {
        std::unique_lock<std::mutex> lock(mutex_);
        take_turn(m, lock);
    }

    // A step of method `m` ends: it stops where another has answered, and hands its thread over where
    // one that has run TURN less waits for it.
    void charge(std::size_t m) {
        std::unique_lock<std::mutex> lock(mutex_);
        const Stopwatch::time_point now = Stopwatch::now();
        clock_[m] += seconds_between(resumed_[m], now);
        resumed_[m] = now;
        if (stopped(m)) throw Overtaken{};
        std::optional<std::size_t> next = first_waiting();
        if (next && clock_[*next] + turn_ < clock_[m]) {
            hand_over(m);
            take_turn(m, lock);
        }
    }

    // Whether method `j` runs beside the others: it has a thread, and they do not run in turn.
    bool alongside(std::size_t j) {
        std::lock_guard<std::mutex> lock(mutex_);
        return j < clock_.size() && active_[j] && !held_[j] && std::isfinite(turn_);
    }

    // The running time of method `m` so far.
    double clock(std::size_t m) {
        std::lock_guard<std::mutex> lock(mutex_);
        return running_time(m, Stopwatch::now());
    }

    // Method `m` waits for `ready` (read under the race's lock; whoever makes it true calls wake()),
    // its thread handed over meanwhile.
    void park_until(std::size_t m, const std::function<bool()>& ready) {
        std::unique_lock<std::mutex> lock(mutex_);
        park(m);
        changed_.wait(lock, [&] { return stopped(m) || ready(); });
        parked_[m] = false;
        take_turn(m, lock);
    }
    void wake() {
        std::lock_guard<std::mutex> lock(mutex_);
        changed_.notify_all();
    }

    // Before a step of method `m` that cannot be stopped and takes about `seconds`: it hands its thread
    // over and waits until the other methods have run that long together, or none runs any more. A
    // method that answers in less time has answered by then, and no thread is held up by the step
    // longer than the others have already run.
    void wait_for_others(std::size_t m, double seconds) {
        std::unique_lock<std::mutex> lock(mutex_);
        park(m);
        const double from = others_time(m, Stopwatch::now());
        for (;;) {
            if (stopped(m)) break;
            std::size_t others = 0;
            for (std::size_t j = 0; j < clock_.size(); ++j) others += j != m && active_[j] && !parked_[j] && !held_[j];
            const double left = seconds - (others_time(m, Stopwatch::now()) - from);
            if (others == 0 || left <= 0.0) break;
            // The others run side by side on up to `threads_` threads; the wait is looked at again at
            // least every second, and whenever a method finishes.
            const double wall = left / static_cast<double>(std::max<std::size_t>(1, std::min(others, threads_)));
            changed_.wait_for(lock, std::chrono::duration<double>(std::min(wall, 1.0)));
        }
        parked_[m] = false;
        take_turn(m, lock);
    }

    void answer(std::size_t m, FiedlerEstimate estimate) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!winner_ && !error_) {
            winner_ = m;
            estimate_ = std::move(estimate);
        }
        changed_.notify_all();
    }

    // Memory exhaustion in one method stops them all, and reaches the caller.
    void fail(std::exception_ptr error) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!error_) error_ = std::move(error);
        changed_.notify_all();
    }

    void finish(std::size_t m) {
        std::lock_guard<std::mutex> lock(mutex_);
        active_[m] = false;
        if (running_[m]) hand_over(m);
        changed_.notify_all();
    }

    // After every method has finished: the failure to pass on, else the winner.
    std::exception_ptr error() const { return error_; }
    std::optional<std::size_t> winner() const { return winner_; }
    FiedlerEstimate& estimate() { return estimate_; }

private:
    bool stopped(std::size_t m) const { return error_ || (winner_ && *winner_ != m); }

    // Method `m`, running, hands its thread over and waits apart from the turns.
    void park(std::size_t m) {
        clock_[m] += seconds_between(resumed_[m], Stopwatch::now());
        parked_[m] = true;
        hand_over(m);
    }

    // Method `m`, running, gives its thread up.
    void hand_over(std::size_t m) {
        running_[m] = false;
        --running_count_;
        changed_.notify_all();
    }

    double running_time(std::size_t j, Stopwatch::time_point now) const {
        return clock_[j] + (running_[j] ? seconds_between(resumed_[j], now) : 0.0);
    }
    double others_time(std::size_t m, Stopwatch::time_point now) const {
        double total = 0.0;
        for (std::size_t j = 0; j < clock_.size(); ++j)
            if (j != m) total += running_time(j, now);
        return total;
    }

    // The waiting method that has run least (ties to the one listed first).
    std::optional<std::size_t> first_waiting() const {
        std::optional<std::size_t> first;
        for (std::size_t j = 0; j < clock_.size(); ++j)
            if (active_[j] && !running_[j] && !parked_[j] && !held_[j] && (!first || clock_[j] < clock_[*first])) first = j;
        return first;
    }

    void take_turn(std::size_t m, std::unique_lock<std::mutex>& lock) {
        changed_.wait(lock, [&] { return stopped(m) || (running_count_ < threads_ && first_waiting() == m); });
        if (stopped(m)) throw Overtaken{};
        running_[m] = true;
        ++running_count_;
        resumed_[m] = Stopwatch::now();
        changed_.notify_all();
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<double> clock_;
    std::vector<Stopwatch::time_point> resumed_;
    std::vector<bool> active_, running_, parked_, held_;
    std::size_t threads_;
    double turn_;
    std::size_t running_count_ = 0;
    std::optional<std::size_t> winner_;
    FiedlerEstimate estimate_;
    std::exception_ptr error_;
};

// A method's view of the race: where it ends its steps, and its running time. Without a race (the
// factor past the budget, tried alone after it) it only keeps the time.
class Meter {
public:
    Meter() : started_(Stopwatch::now()) {}
    Meter(Race& race, std::size_t method) : race_(&race), method_(method), started_(Stopwatch::now()) {}
    void charge() const {
        if (race_) race_->charge(method_);
    }
    double clock() const { return race_ ? race_->clock(method_) : seconds_between(started_, Stopwatch::now()); }
    void wait_for_others(double seconds) const {
        if (race_) race_->wait_for_others(method_, seconds);
    }
    void park_until(const std::function<bool()>& ready) const {
        if (race_) {
            race_->park_until(method_, ready);
        } else {
            while (!ready()) std::this_thread::yield();
        }
    }
    void wake() const {
        if (race_) race_->wake();
    }
    bool alongside(std::size_t method) const { return race_ && race_->alongside(method); }

private:
    Race* race_ = nullptr;
    std::size_t method_ = 0;
    Stopwatch::time_point started_;
};

struct Method {
    detail::FiedlerMethod method;
    std::function<std::optional<FiedlerEstimate>(detail::FiedlerLimits&, const Meter&)> run;
};

// Runs the methods against each other, each on a thread of its own (the first on the caller's), with
// a record of its own whose staged failures count its own runs and solves; their counts are added to
// `limits`. The winner's estimate, or nothing where every method failed. A method whose thread cannot
// be started runs on the caller's.
std::optional<FiedlerEstimate> race(const std::vector<Method>& methods, detail::FiedlerLimits& limits);

}  // namespace tarvik::fiedler
