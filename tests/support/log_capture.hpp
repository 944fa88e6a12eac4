// Collects the library's lines (with their kinds) while alive; the standard streams again after.
#pragma once

#include <qn/log.hpp>

#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace qn::test {

class LogCapture {
public:
    using Line = std::pair<qn::LogKind, std::string>;

    LogCapture() {
        qn::setLogHandler([this](qn::LogKind kind, const std::string& line) {
            std::lock_guard<std::mutex> lock(mutex_);
            lines_.emplace_back(kind, line);
        });
    }
    ~LogCapture() { qn::setLogHandler({}); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<Line> lines() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return lines_;
    }
    /// The texts of the lines of one kind, in order.
    std::vector<std::string> texts(qn::LogKind kind) const {
        std::vector<std::string> result;
        for (const Line& line : lines()) {
            if (line.first == kind) {
                result.push_back(line.second);
            }
        }
        return result;
    }
    void clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.clear();
    }

private:
    mutable std::mutex mutex_;
    std::vector<Line> lines_;
};

} // namespace qn::test
