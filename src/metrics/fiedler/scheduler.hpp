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
#include <thread>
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
// Where the leader runs out of memory alone, the methods that run only because it could not get its
// memory run while all the methods together, it included, have run at most this many times what was
// expected of it to its answer, or MEMORY_BOUND_FLOOR seconds where that is more, and stop as soon as
// one's measured rate projects a finish past that, or the least it says it still needs would take it
// past that: the caller learns of the want of memory in a time of the order of what the call would
// have taken, not after a method that needs less memory has run for many times as long.
inline constexpr double MEMORY_BOUND_FACTOR = 10.0;
inline constexpr double MEMORY_BOUND_FLOOR = 1.0;
// The memory bound's expectation was priced by work timed before the methods ran, on a machine whose
// speed may vary (one shared with others: a product may take twice as long for a second or two, where
// the call as a whole slows by far less). As the methods run under the bound, the machine's speed is
// gauged again at the first step under it (of each race, a race of methods run again included), then
// each time their running time together has grown by REPRICE_GROWTH times since it was last gauged, and
// by REPRICE_GAP seconds at least, and the bound is priced at the quickest speed yet: some ten gaugings
// over a bound of ten seconds, none before the bound is set. A gauge times other work than the
// expectation's (a small product in the caches, against one that may be held up by memory), so the
// bound is priced at REPRICE_LEAST_SPEED of what it was first priced at, at least: as far as a spell of
// half speed.
inline constexpr double REPRICE_GROWTH = 1.5;
inline constexpr double REPRICE_GAP = 0.05;
inline constexpr double REPRICE_LEAST_SPEED = 0.5;

// The schedule. The methods come in order of preference; the first active one leads and runs on a
// thread whenever it can. Until the gate opens (the leader has run EXPECTED_MARGIN times what was
// expected of it, or, once it projects, its projection says it will take that much longer than it or a
// follower was expected to; or another method has led before), the others wait without
// taking a turn, so that a leader that answers as expected is charged nothing for them; after it, they
// run together for at most `share` of the leader's running time (what each ran while it led does not
// count), the one that has run least first. On one thread the leader hands its thread over at its next
// step once the others' running time has fallen TURN behind their share; on several they run beside it
// while within the share and wait when past it. A leader that fails, that projects it cannot tell it
// will answer, or whose projection slips far behind another's, gives the lead to the next; a leader
// that does not project is taken to need at least as long again as it has run, and gives the lead to a
// follower that projects a sooner finish; in turn, none gives it up before its end. A step
// that cannot be stopped once begun (a factorisation) is begun by a follower only once its share holds
// that step's time (wait_for_others). The first method to answer wins and stops the others at their
// next step.
// The first method runs on the caller's thread. Every other one is given a thread of its own only once
// it is due to run (see run_on_threads), or the caller's, once that is free; a method that cannot have
// a thread of its own waits for the caller's.
class Race {
public:
    // Running seconds of method `m`'s own clock: wall time by default; tests give each method a clock
    // it advances itself.
    using Clock = std::function<double(std::size_t)>;

    // `share` 0: the followers never run beside the leader, each method runs to its end before the
    // next begins (in turn).
    Race(std::size_t methods, int threads, double share, Clock clock = {});

    // What is expected of method `m`'s running time, told before it starts, from what is known before
    // the work (an infinite expectation lets nothing follow it until it fails or hands the lead over):
    // `seconds` until it has measured its rate, and `answer_seconds` until it answers where it does so
    // soonest (0: as `seconds`), which prices the memory bound.
    void expect(std::size_t m, double seconds, double answer_seconds = 0.0);

    // Makes a thread of its own for method `m`, one that runs it from its start: false where none could
    // be made. The schedule calls it, without its lock, once `m` is due to run and the caller's thread is
    // busy; a method whose thread could not be made waits for the caller's thread. Set on the caller's
    // thread.
    using Launcher = std::function<bool(std::size_t)>;
    void set_launcher(Launcher launch);
    // The caller's thread, free: the next method it is to run from its start, once one is due or waits
    // for it; nothing once every method has finished (those never begun are finished unrun).
    std::optional<std::size_t> caller_next();

    // Method `m` begins: it waits for a thread.
    void start(std::size_t m);
    // A step of method `m` ends: it stops where another has answered, and hands its thread over where
    // the schedule says another is due.
    void charge(std::size_t m);
    // Method `m`'s projection by its own measured rate: the running time it still needs (infinite where
    // it cannot tell it will answer at all).
    void project(std::size_t m, double seconds_left);
    // Method `m` cannot answer in less than `seconds` more of its running time, where it knows that much
    // (a floor, not a projection): held against the memory bound alone, never in the lead.
    void at_least(std::size_t m, double seconds);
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
    // Where it led and ran out alone, the others run from then on under the memory bound (see
    // MEMORY_BOUND_FACTOR): one that would pass it stops at its next step.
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
    // Threads made for the methods, and the leader's running time when method `m`'s was made (NaN where
    // none was).
    std::size_t threads_made() const { return threads_made_; }
    double thread_made_at(std::size_t m) const { return made_at_[m]; }
    std::vector<std::size_t> crowded_out() const;
    // Whether method `m` ran out of memory.
    bool ran_out(std::size_t m) const { return ran_out_[m]; }
    // The method whose want of memory bounded the others, and whether the bound stopped one.
    std::optional<std::size_t> short_of_memory() const { return short_of_memory_; }
    bool stopped_by_bound() const { return stopped_by_bound_; }
    // Re-prices the memory bound as the methods run under it (REPRICE_GROWTH): `speed` gauges the
    // machine's speed again and tells the time its work takes now over what it took when the
    // expectations were priced (the least it has told counts, down to REPRICE_LEAST_SPEED: the bound
    // never grows back). Called without the lock, on the thread of a method that runs under the bound,
    // by one thread at a time; it must not allocate (it runs where memory is short). A value that is
    // not positive and finite tells nothing.
    using Speed = std::function<double()>;
    void set_speed(Speed speed) { speed_ = std::move(speed); }
    // What the bound a method that ran out of memory set was priced at before `speed` re-priced it
    // (infinite where none did), and the speed it was re-priced by.
    double memory_bound_expected() const { return bound_expected_; }
    double memory_speed() const { return speed_ratio_; }
    // How many times the bound was re-priced by a reading that told a speed.
    std::size_t repriced() const { return repriced_; }
    // Methods run again after a race that set such a bound run under it, with `spent` seconds of it
    // gone in that race.
    void inherit_bound(double expected, double speed, double spent) {
        bound_expected_ = expected;
        speed_ratio_ = speed;
        spent_before_ = spent;
        price_bound();
    }
    // The running time method `m` had.
    double running_time(std::size_t m);

private:
    bool stopped(std::size_t m) const { return concluded_ || (winner_ && *winner_ != m); }
    // Whether method `m` would pass the memory bound: the running time the methods have had, with what
    // `m` still projects or needs at least, past it.
    bool past_bound(std::size_t m) const;
    // The running time of every method since the race began (and of every method in the race before,
    // for a bound inherited from it).
    double spent() const;
    void price_bound();
    // Where the bound is due to be re-priced, re-prices it (the lock let go while the speed is gauged).
    void reprice(std::unique_lock<std::mutex>& lock);
    double now(std::size_t m) const;
    double time_of(std::size_t j) const;
    std::optional<std::size_t> leader() const;
    double followers_time(std::size_t leader) const;
    // Keeps led_ and lead_since_ up to date once the leader may have changed.
    void note_leader();
    // Method `j` takes the lead from `lead`, by a projection.
    void pass_lead(std::size_t lead, std::size_t j);
    bool due(std::size_t m, double need) const;
    bool waiting(std::size_t j) const;
    std::optional<std::size_t> next() const;
    bool gate_open(std::size_t leader) const;
    void hand_over(std::size_t m);
    void take_turn(std::size_t m, std::unique_lock<std::mutex>& lock);
    // Gives the method due next a stack, where it has none and a thread is free for it: the caller's
    // where that is free, else a thread of its own. The lock is let go while a thread is made.
    void launch_due(std::unique_lock<std::mutex>& lock);

    std::mutex mutex_;
    std::condition_variable changed_;
    Clock clock_fn_;
    std::vector<double> clock_, resumed_, expected_, answer_expected_, left_, projected_at_, credit_, made_at_;
    std::vector<double> least_, least_at_;  // each one's floor (at_least), and its running time when told
    std::vector<std::size_t> rank_;
    std::vector<double> led_, lead_since_;  // each one's running time as the leader before, and when it last took the lead
    std::optional<std::size_t> noted_leader_;
    // launched_: a stack has taken the method (the caller's, or a thread of its own); held_: none could be
    // made for it, and it waits for the caller's.
    std::vector<bool> active_, running_, launched_, held_, crowded_, answerless_, ran_out_;
    Launcher launch_;
    std::thread::id caller_;
    bool caller_free_ = false;
    std::optional<std::size_t> for_caller_;  // handed to the caller's thread, which has yet to take it
    std::size_t threads_made_ = 0;
    // The memory bound: seconds the methods may take together, the one that ran out included; what it
    // was priced at before the machine's speed was gauged again, and the quickest speed gauged since.
    double bound_ = std::numeric_limits<double>::infinity();
    double bound_expected_ = std::numeric_limits<double>::infinity();
    double speed_ratio_ = 1.0;
    double spent_before_ = 0.0;  // of an inherited bound
    Speed speed_;
    bool repricing_ = false;
    double reprice_at_ = 0.0;  // the running time together at which the bound is next re-priced
    std::size_t repriced_ = 0;
    std::optional<std::size_t> short_of_memory_;
    bool stopped_by_bound_ = false;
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
    void at_least(double seconds) const {
        if (race_) race_->at_least(method_, seconds);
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
// Makes the calling thread's heap, where it has none yet: the C library makes a heap for each thread at
// its first allocation.
void make_heap();
// Whether the calling thread is one the schedule made for a method.
bool on_thread_of_its_own();

// Asks the C library to give what its heaps hold free back to the system: the heaps of threads that
// have ended keep what they held, which a method run again on another thread could not otherwise have,
// and a call that ends for want of memory should not leave the process holding what it freed.
void give_back_free_memory();

// The room the memory caps leave, in bytes: the address-space cap (ulimit -v) less the process's size,
// and the data cap (ulimit -d) less its private writable memory. Infinite where a cap is not set;
// negative where it is and what the process holds cannot be read (/proc hidden).
struct MemoryRoom {
    double address_space;
    double data;
};
MemoryRoom memory_room_by_cap();
// The least of them.
double memory_room();

// What a method's run came to. Its want of memory it reports by throwing std::bad_alloc.
enum class Outcome { answered, failed, none_can_answer };

// What is known of the methods before the work, in their order of preference.
struct Plan {
    std::vector<double> expected;  // seconds expected of each where it leads (Race::expect)
    std::vector<double> answer_expected;  // seconds to its soonest answer (Race::expect; empty: 0 each)
    std::vector<bool> may_answer;  // false: it returns nothing as soon as it runs (Race::without_answer)
    int threads = 1;               // methods that run at once
    bool in_turn = false;          // each runs to its end before the next begins, all on the caller's thread
    std::uint32_t staged_thread_failures = 0;  // bit k: no thread can be made for method k + 1
    Race::Clock clock;             // tests: each method's running seconds
    Race::Speed speed;             // re-prices a memory bound (Race::set_speed); empty: it stands as priced
};

// What the methods came to.
struct Result {
    std::optional<std::size_t> winner;
    bool concluded = false;            // one proved that none can answer
    std::exception_ptr memory_error;   // the first want of memory, where one ran out and none answered
    // The method whose want of memory bounded the others, where the bound stopped one of them.
    std::optional<std::size_t> short_of_memory;
    std::size_t threads_made = 0;
    std::size_t run_again = 0;         // methods run again alone after they were crowded out of memory
    std::size_t repriced = 0;          // times a memory bound was re-priced
    // Of each method: its running time in all, and the leader's running time when a thread of its own
    // was made for it (NaN where none was); whether a projection passed the lead.
    std::vector<double> running_time;
    std::vector<double> thread_made_at;
    bool lead_passed = false;
};

// Runs the methods under the schedule (see Race and run_on_threads): `run(m, meter)` is method m's
// work, `meter` its view of the schedule; a method that is stopped throws Overtaken from a step, which
// must reach this. Where none answers, those crowded out of memory run again, alone, one after another
// on the caller's thread, once the others have ended and the C library has been asked to give their
// heaps' free memory back (malloc_trim): each may fit the memory the others held.
Result run_schedule(const Plan& plan, const std::function<Outcome(std::size_t, const Meter&)>& run);

}  // namespace tarvik::fiedler
