#pragma once
// A fixed team of worker threads that runs index loops together with the calling thread, kept for
// the whole of one hierarchy construction: a construction runs about a hundred passes, each with
// several short loops, and starting threads per loop costs more than the shorter loops themselves.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace tarvik::ch_detail {

class WorkTeam {
public:
    // `members` counts the calling thread: members - 1 threads are started. If starting one
    // fails, the threads already running are stopped and joined before the error propagates.
    explicit WorkTeam(std::uint32_t members) {
        try {
            for (std::uint32_t j = 1; j < members; ++j) threads_.emplace_back([this, j] { serve(j); });
        } catch (...) {
            stop();
            throw;
        }
    }
    WorkTeam(const WorkTeam&) = delete;
    WorkTeam& operator=(const WorkTeam&) = delete;
    ~WorkTeam() { stop(); }

    std::uint32_t size() const { return static_cast<std::uint32_t>(threads_.size()) + 1; }

    // Calls body(i, member) for every i in [0, count), handing out `grain` consecutive indices at a
    // time; member 0 is the calling thread, member j > 0 the j-th started thread. Returns when
    // every index is done. The first exception thrown by a body is rethrown here after all
    // members have stopped taking indices; none leaves a worker thread.
    void run(std::size_t count, std::size_t grain, const std::function<void(std::size_t, std::uint32_t)>& body) {
        if (count == 0) return;
        grain = std::max<std::size_t>(grain, 1);
        if (threads_.empty() || count <= grain) {
            for (std::size_t i = 0; i < count; ++i) body(i, 0);
            return;
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            body_ = &body;
            count_ = count;
            grain_ = grain;
            next_.store(0, std::memory_order_relaxed);
            busy_ = static_cast<std::uint32_t>(threads_.size());
            error_ = nullptr;
            ++generation_;
        }
        wake_.notify_all();
        work(0);
        std::unique_lock<std::mutex> lock(mutex_);
        done_.wait(lock, [this] { return busy_ == 0; });
        body_ = nullptr;
        if (error_) {
            std::exception_ptr e = error_;
            error_ = nullptr;
            std::rethrow_exception(e);
        }
    }

private:
    void work(std::uint32_t member) {
        try {
            for (;;) {
                const std::size_t first = next_.fetch_add(grain_, std::memory_order_relaxed);
                if (first >= count_) break;
                const std::size_t end = std::min(first + grain_, count_);
                for (std::size_t i = first; i < end; ++i) (*body_)(i, member);
            }
        } catch (...) {
            next_.store(count_, std::memory_order_relaxed);  // the others stop at their next grab
            std::lock_guard<std::mutex> lock(mutex_);
            if (!error_) error_ = std::current_exception();
        }
    }

    void serve(std::uint32_t member) {
        std::uint64_t seen = 0;
        for (;;) {
            {
                std::unique_lock<std::mutex> lock(mutex_);
                wake_.wait(lock, [&] { return stopping_ || generation_ != seen; });
                if (stopping_) return;
                seen = generation_;
            }
            work(member);
            std::lock_guard<std::mutex> lock(mutex_);
            if (--busy_ == 0) done_.notify_one();
        }
    }

    void stop() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        for (std::thread& t : threads_) t.join();
        threads_.clear();
    }

    std::vector<std::thread> threads_;
    std::mutex mutex_;
    std::condition_variable wake_, done_;
    const std::function<void(std::size_t, std::uint32_t)>* body_ = nullptr;
    std::size_t count_ = 0, grain_ = 1;
    std::atomic<std::size_t> next_{0};
    std::uint32_t busy_ = 0;
    std::uint64_t generation_ = 0;
    std::exception_ptr error_;
    bool stopping_ = false;
};

}  // namespace tarvik::ch_detail
