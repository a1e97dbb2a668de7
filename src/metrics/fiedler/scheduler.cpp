#include "metrics/fiedler/scheduler.hpp"

#include <omp.h>

#include <cstdint>
#include <limits>
#include <new>
#include <system_error>
#include <utility>

#include "core/team_size.hpp"

namespace tarvik::fiedler {

namespace {

// Threads the race may run on at once: one inside a parallel region that can start no team of its
// own, else the cap of the library's parallel regions.
int race_threads(const detail::FiedlerLimits& limits) {
    if (limits.threads > 0) return limits.threads;
    if (omp_get_active_level() >= omp_get_max_active_levels()) return 1;
    return max_team_threads();
}

// Adds what a method counted to the caller's record.
void add_counts(detail::FiedlerLimits& into, const detail::FiedlerLimits& from) {
    into.factorisations += from.factorisations;
    into.inertia_factorisations += from.inertia_factorisations;
    into.runs += from.runs;
    into.lanczos_runs += from.lanczos_runs;
    into.lanczos_iterations += from.lanczos_iterations;
    into.preconditioners += from.preconditioners;
    into.diagonal_first = into.diagonal_first || from.diagonal_first;
    into.solves += from.solves;
    into.hand_on_solves += from.hand_on_solves;
}

}  // namespace

std::optional<FiedlerEstimate> race(const std::vector<Method>& methods, detail::FiedlerLimits& limits) {
    if (methods.empty()) return std::nullopt;
    // In turn, each method runs to its end before the next begins.
    Race race(methods.size(), limits.in_turn ? 1 : race_threads(limits),
              limits.in_turn ? std::numeric_limits<double>::infinity() : TURN);
    // Each method's record: the caller's settings and staged failures, its own counts.
    detail::FiedlerLimits staged = limits;
    staged.factorisations = staged.inertia_factorisations = staged.runs = staged.lanczos_runs = 0;
    staged.lanczos_iterations = staged.preconditioners = staged.solves = staged.hand_on_solves = 0;
    staged.diagonal_first = staged.isolated = staged.certified = staged.priced_by_count = false;
    std::vector<detail::FiedlerLimits> records(methods.size(), staged);
    auto run = [&](std::size_t m) {
        try {
            const Meter meter(race, m);
            race.start(m);
            if (std::optional<FiedlerEstimate> e = methods[m].run(records[m], meter)) race.answer(m, std::move(*e));
        } catch (const Overtaken&) {
        } catch (const std::bad_alloc&) {
            race.fail(std::current_exception());
        } catch (...) {
            // Any other failure leaves this method without an answer, as a failed run does.
        }
        race.finish(m);
    };
    // A method whose thread cannot be started (for want of threads or of memory) runs on the caller's,
    // after the first method, the later ones first: the exact factor's cost is bounded by its count,
    // the iterations' is not.
    std::vector<std::thread> threads;
    std::vector<std::size_t> on_caller;
    threads.reserve(methods.size());  // no allocation once a thread runs
    on_caller.reserve(methods.size());
    for (std::size_t m = 1; m < methods.size(); ++m) {
        bool started = false;
        try {
            if ((limits.staged_thread_failures >> (m - 1)) & 1u)
                throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
            threads.emplace_back(run, m);
            started = true;
        } catch (...) {
        }
        if (started) {
            race.release(m);
        } else {
            on_caller.push_back(m);
        }
    }
    run(0);
    for (auto m = on_caller.rbegin(); m != on_caller.rend(); ++m) {
        race.release(*m);
        run(*m);
    }
    for (std::thread& t : threads) t.join();
    for (const detail::FiedlerLimits& r : records) add_counts(limits, r);
    if (race.error()) std::rethrow_exception(race.error());
    const std::optional<std::size_t> winner = race.winner();
    if (!winner) return std::nullopt;
    limits.method = methods[*winner].method;
    limits.isolated = records[*winner].isolated;
    limits.certified = records[*winner].certified;
    limits.priced_by_count = records[*winner].priced_by_count;
    return std::move(race.estimate());
}

}  // namespace tarvik::fiedler
