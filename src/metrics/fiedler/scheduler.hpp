#pragma once
// The schedule of the methods that seek one answer: the one expected to answer soonest leads alone,
// and the others follow at a bounded share of its running time once it has run past what was expected
// of it, or its own measured rate says it will. No numerics: the methods are opaque steps.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <vector>

namespace tarvik::fiedler {

// Thrown inside a method that can no longer win. Not a std::exception, so that nothing on its way out
// (the eigen-solvers, a catch of numerical failures) takes it for one.
struct Overtaken {};

// Running time a method may run past its share before it hands its thread over to one that waits:
// long against a switch between threads (microseconds), short against any answer worth waiting for.
inline constexpr double TURN = 0.005;
// The share of the leader's running time that the methods following it take together, once they may
// run at all: the price of the certainty they buy where the leader's pick was wrong. A leader that
// never answers still lets a follower answer within its own running time over this share.
inline constexpr double FOLLOWER_SHARE = 0.25;
// A leader runs alone until it has run this many times what was expected of it, or its measured rate
// says it will: a margin for the expectation, made before the work, not a fitted constant.
inline constexpr double EXPECTED_MARGIN = 2.0;
// A leader hands the lead to a method whose measured rate projects a finish this many times sooner
// than its own: a margin against two projections trading places step after step.
inline constexpr double HAND_OVER_MARGIN = 2.0;

// The schedule. The methods come in order of preference; the first active one leads and runs on a
// thread whenever it can. Until the gate opens (the leader has run EXPECTED_MARGIN times what was
// expected of it, or, once it projects, its projection says it will take that much longer than it or a
// follower was expected to; or another method has led before), the others wait without
// taking a turn, so that a leader that answers as expected is charged nothing for them; after it, they
// run together for at most `share` of the leader's running time, the one that has run least first. On
// one thread the leader hands its thread over at its next step once the others' running time has
// fallen TURN behind their share; on several they run beside it while within the share and wait when
// past it. A leader that fails, that projects it cannot tell it will answer, or whose projection slips
// far behind another's, gives the lead to the next; in turn, none gives it up before its end. A step
// that cannot be stopped once begun (a factorisation) is begun by a follower only once its share holds
// that step's time (wait_for_others). The first method to answer wins and stops the others at their
// next step.
class Race {
public:
    // Running seconds of method `m`'s own clock: wall time by default; tests give each method a clock
    // it advances itself.
    using Clock = std::function<double(std::size_t)>;

    // `share` 0: the followers never run beside the leader, each method runs to its end before the
    // next begins (in turn).
    Race(std::size_t methods, int threads, double share, Clock clock = {});

    // What is expected of method `m`'s running time, told before it starts, from what is known before
    // the work (an infinite expectation lets nothing follow it until it fails or hands the lead over).
    void expect(std::size_t m, double seconds);

    // Every method but the first is held, taking no turn, until released: once it has a thread of its
    // own, or, where none could be started, on a thread another method has finished with.
    void release(std::size_t m);

    // Method `m` begins: it waits for a thread.
    void start(std::size_t m);
    // A step of method `m` ends: it stops where another has answered, and hands its thread over where
    // the schedule says another is due.
    void charge(std::size_t m);
    // Method `m`'s projection by its own measured rate: the running time it still needs (infinite where
    // it cannot tell it will answer at all).
    void project(std::size_t m, double seconds_left);
    // Before a step of method `m` that cannot be stopped and takes about `seconds`: a follower hands its
    // thread over until its share holds the step, or it leads. A leader begins at once.
    void wait_for_others(std::size_t m, double seconds);

    // The running time of method `m` so far.
    double clock(std::size_t m);
    // Whether method `j` may run beside the others: it is active, and they do not run in turn.
    bool alongside(std::size_t j);
    // Method `m` lacks what it needs to answer (it returns nothing as soon as it runs): no other gives
    // up for it.
    void without_answer(std::size_t m);
    // Whether a method other than `m` that may answer is still active (has neither answered nor given up).
    bool others_active(std::size_t m);

    void answer(std::size_t m);
    // Method `m` ran out of memory: it gives up alone; the error reaches the caller only where no
    // method answers. Where another that had begun (and so may hold memory) was still active, or `m`
    // ran on a thread of its own (`own_thread`), it is crowded out: it might fit alone on the caller's.
    void out_of_memory(std::size_t m, std::exception_ptr error, bool own_thread);
    // Method `m` found that no method can answer (it proved the answer is past what any of them can
    // resolve): every method stops.
    void conclude(std::size_t m);
    void finish(std::size_t m);

    // After every method has finished.
    std::optional<std::size_t> winner() const { return winner_; }
    std::exception_ptr memory_error() const { return memory_error_; }
    bool concluded() const { return concluded_; }
    // Whether a projection passed the lead from one method to another.
    bool lead_passed() const { return lead_passed_; }
    std::vector<std::size_t> crowded_out() const;
    // The running time method `m` had.
    double running_time(std::size_t m);

private:
    bool stopped(std::size_t m) const { return concluded_ || (winner_ && *winner_ != m); }
    double now(std::size_t m) const;
    double time_of(std::size_t j) const;
    std::optional<std::size_t> leader() const;
    double followers_time(std::size_t leader) const;
    bool due(std::size_t m, double need) const;
    bool waiting(std::size_t j) const;
    std::optional<std::size_t> next() const;
    bool gate_open(std::size_t leader) const;
    void hand_over(std::size_t m);
    void take_turn(std::size_t m, std::unique_lock<std::mutex>& lock);

    std::mutex mutex_;
    std::condition_variable changed_;
    Clock clock_fn_;
    std::vector<double> clock_, resumed_, expected_, left_, projected_at_, credit_;
    std::vector<std::size_t> rank_;
    std::vector<bool> active_, running_, held_, crowded_, answerless_;
    std::size_t threads_;
    double share_;
    std::size_t running_count_ = 0;
    bool led_by_another_ = false;  // the lead has passed from the first leader
    bool lead_passed_ = false;     // by a projection
    std::optional<std::size_t> winner_;
    std::exception_ptr memory_error_;
    bool concluded_ = false;
};

// A method's view of the race: where it ends its steps, and its running time. Without a race (a method
// tried alone after it) it only keeps the time.
class Meter {
public:
    Meter();
    Meter(Race& race, std::size_t method);
    void charge() const {
        if (race_) race_->charge(method_);
    }
    double clock() const;
    void project(double seconds_left) const {
        if (race_) race_->project(method_, seconds_left);
    }
    void wait_for_others(double seconds) const {
        if (race_) race_->wait_for_others(method_, seconds);
    }
    bool alongside(std::size_t method) const { return race_ && race_->alongside(method); }
    // Whether another method may still answer, where this one gives up.
    bool others_active() const { return race_ && race_->others_active(method_); }

private:
    Race* race_ = nullptr;
    std::size_t method_ = 0;
    double started_;
};

// Makes the C++ runtime's exception state of the calling thread, where it has none yet: a thread that
// has never thrown makes it when it first throws, and where memory has run out by then it cannot, and
// the C library ends the process.
void make_exception_state();

// Runs `run(m)` for each of `methods` methods: the first on the caller's thread, each other on a thread
// of its own, made, with the per-thread state the C++ runtime needs to throw, before any method begins
// (so that no thread that may run out of memory has yet to allocate it). A method whose thread cannot be
// made (for want of threads or memory, or where bit m - 1 of `staged_failures` is set) runs on the
// caller's after the first, the later ones first; so do all where an address-space cap leaves too
// little room for the threads' stacks and heaps. `run` must not throw.
void run_on_threads(Race& race, std::size_t methods, std::uint32_t staged_failures,
                    const std::function<void(std::size_t)>& run);

}  // namespace tarvik::fiedler
