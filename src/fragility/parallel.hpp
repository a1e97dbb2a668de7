#pragma once
// An exception must never leave an OpenMP region (the runtime would terminate the interpreter).
// Parallel kernels catch inside the region, remember one error here and rethrow it after the
// region ends. The error of the lowest iteration wins, so which error surfaces does not depend on
// the thread count or timing.
#include <atomic>
#include <cstdint>
#include <exception>
#include <limits>

namespace tarvik {

class RegionErrors {
public:
    // Call from inside a catch handler. `iteration` orders competing errors; set-up failures of a
    // thread (before its first iteration) use 0.
    void record(std::uint64_t iteration) noexcept {
#pragma omp critical(tarvik_region_errors)
        {
            if (!error_ || iteration < at_) {
                error_ = std::current_exception();
                at_ = iteration;
            }
        }
        failed_.store(true, std::memory_order_relaxed);
    }
    // Lets the remaining iterations be skipped once something failed.
    bool failed() const noexcept { return failed_.load(std::memory_order_relaxed); }
    void rethrow_if_any() const {
        if (error_) std::rethrow_exception(error_);
    }

private:
    std::exception_ptr error_;
    std::uint64_t at_ = std::numeric_limits<std::uint64_t>::max();
    std::atomic<bool> failed_{false};
};

}  // namespace tarvik
