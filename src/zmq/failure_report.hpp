// Internal: failures reported as warnings of the library's log at most once a second.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>

namespace qn::zmq::detail {

/// The first failure is printed at once, later ones are summed up in one line when the second
/// has passed. Used by one thread; the count and the last text are read by others.
class FailureReport {
public:
    using Clock = std::chrono::steady_clock;

    /// `prefix` starts every line (the node's path and ": "); `what` names the failure.
    FailureReport(std::string prefix, std::string what, std::atomic<unsigned long>& count,
                  std::mutex& lastMutex, std::string& last);
    /// Counts one failure ("<what> from <from>: <reason>", without "from" when `from` is empty),
    /// adding `count` to the counter; prints it now or keeps it for the next line.
    void add(const std::string& from, const std::string& reason, unsigned long count = 1);
    /// Prints the kept failures once their second has passed.
    void flush();
    /// How long until `flush` has something to print; a long time when nothing is kept.
    std::chrono::milliseconds untilDue() const;

private:
    void print(const std::string& line);

    std::string prefix_;
    std::string what_;
    std::atomic<unsigned long>& count_;
    std::mutex& lastMutex_;
    std::string& last_;
    Clock::time_point nextLine_{};
    unsigned long kept_ = 0;
    std::string keptLast_;
};

/// A one-line, printable form of `text` (type names and reasons from the wire).
std::string printable(std::string_view text, std::size_t limit = 80);

} // namespace qn::zmq::detail
