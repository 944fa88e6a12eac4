// Bounds of the stress tests: a short stretch of wall time beside each test's own operation cap,
// and a watchdog that ends a hung run with a message instead of stalling the whole suite.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

namespace qn::test {

/// Wall time left to a stress test; operations stop at the deadline or at their own cap.
class StressDeadline {
public:
    using Clock = std::chrono::steady_clock;

    explicit StressDeadline(std::chrono::milliseconds budget = std::chrono::milliseconds(1000))
        : start_(Clock::now()), end_(start_ + budget) {}

    bool running() const { return Clock::now() < end_; }
    double elapsedSeconds() const {
        return std::chrono::duration<double>(Clock::now() - start_).count();
    }

private:
    Clock::time_point start_;
    Clock::time_point end_;
};

/// Aborts the process with a message naming `what` unless destroyed within `limit`. Only for
/// waits that cannot be given a timeout of their own (joining threads that may hang).
class Watchdog {
public:
    explicit Watchdog(std::string what, std::chrono::seconds limit = std::chrono::seconds(30))
        : what_(std::move(what)), thread_([this, limit] {
              std::unique_lock<std::mutex> lock(mutex_);
              if (!condition_.wait_for(lock, limit, [this] { return done_; })) {
                  std::cerr << what_ << ": still running after " << limit.count()
                            << " s, some thread hangs" << std::endl;
                  std::abort();
              }
          }) {}
    ~Watchdog() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            done_ = true;
        }
        condition_.notify_all();
        thread_.join();
    }
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

private:
    std::string what_;
    std::mutex mutex_;
    std::condition_variable condition_;
    bool done_ = false;
    std::thread thread_;
};

} // namespace qn::test
