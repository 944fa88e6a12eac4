/*
 * Turns bursts of failures into at most one log line a second. A failure that finds the last line
 * a second old and nothing waiting is printed at once; others wait for flush(), which the owning
 * thread has to call after untilDue(), because add() does not print kept ones. The last text and
 * the counter are shared with reading threads through a mutex and an atomic.
 */
#include "failure_report.hpp"

#include <qn/log.hpp>

#include <algorithm>
#include <utility>

namespace qn::zmq::detail {

FailureReport::FailureReport(std::string prefix, std::string what,
                             std::atomic<unsigned long>& count, std::mutex& lastMutex,
                             std::string& last)
    : prefix_(std::move(prefix)), what_(std::move(what)), count_(count), lastMutex_(lastMutex),
      last_(last) {}

void FailureReport::add(const std::string& from, const std::string& reason, unsigned long count) {
    std::string text = what_ + (from.empty() ? "" : " from " + from) + ": " + reason;
    const Clock::time_point now = Clock::now();
    // Failures at 0, 0.2 and 0.5 s print the first and keep two, which flush() sums up from 1 s
    // on.
    if (now >= nextLine_ && kept_ == 0) {
        print(prefix_ + text);
        nextLine_ = now + std::chrono::seconds(1);
    } else {
        ++kept_;
        keptLast_ = text;
    }
    {
        std::lock_guard<std::mutex> lock(lastMutex_);
        last_ = std::move(text);
    }
    // Counted once its text is in place: whoever reads the new count then reads this failure.
    count_.fetch_add(count, std::memory_order_release);
}

void FailureReport::flush() {
    const Clock::time_point now = Clock::now();
    if (kept_ == 0 || now < nextLine_) {
        return;
    }
    print(prefix_ + std::to_string(kept_) + " more in the last second, the last " + keptLast_);
    kept_ = 0;
    nextLine_ = now + std::chrono::seconds(1);
}

std::chrono::milliseconds FailureReport::untilDue() const {
    if (kept_ == 0) {
        return std::chrono::milliseconds(1000);
    }
    // The cast drops fractions, so 0.4 ms left becomes 0; the added millisecond keeps a waiting
    // caller from waking too early.
    return std::max(
        std::chrono::milliseconds(0),
        std::chrono::duration_cast<std::chrono::milliseconds>(nextLine_ - Clock::now()) +
            std::chrono::milliseconds(1));
}

void FailureReport::print(const std::string& line) { logLine(LogKind::Warning, line); }

std::string printable(std::string_view text, std::size_t limit) {
    std::string out;
    for (const char c : text.substr(0, limit)) {
        out += (c >= ' ' && c <= '~') ? c : '?';
    }
    if (text.size() > limit) {
        out += "...";
    }
    return out;
}

} // namespace qn::zmq::detail
