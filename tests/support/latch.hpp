// A gate between threads: one thread opens it, the others wait for it, never without a bound.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>

namespace qn::test {

class Latch {
public:
    /// Lets every waiter through, now and until `reset`.
    void open() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            open_ = true;
        }
        condition_.notify_all();
    }
    /// Closes it again.
    void reset() {
        std::lock_guard<std::mutex> lock(mutex_);
        open_ = false;
    }
    /// Waits until it is open; throws `std::runtime_error` after `limit`, so a fault fails a
    /// test instead of hanging it.
    void wait(std::chrono::seconds limit = std::chrono::seconds(10)) {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!condition_.wait_for(lock, limit, [this] { return open_; })) {
            throw std::runtime_error("a latch was never opened");
        }
    }

private:
    std::mutex mutex_;
    std::condition_variable condition_;
    bool open_ = false;
};

} // namespace qn::test
