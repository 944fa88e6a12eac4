// The recorder's snapshots: the last moments kept in memory and written to a numbered file when
// triggered.
#include "record/recorder_impl.hpp"

#include <qn/log.hpp>

#include <algorithm>
#include <cstdio>

#include <sys/stat.h>

namespace qn::record {

namespace {

// Puts the number before the extension: "run.mcap" with 7 becomes "run-007.mcap". A dot before the
// last slash belongs to a directory, so "logs.d/run" becomes "logs.d/run-007". Numbers above 999
// simply grow longer.
std::string numberedName(const std::string& file, unsigned number) {
    const auto slash = file.find_last_of('/');
    const auto dot = file.find_last_of('.');
    const bool hasExtension =
        dot != std::string::npos && (slash == std::string::npos || dot > slash);
    char digits[16];
    std::snprintf(digits, sizeof digits, "-%03u", number);
    return hasExtension ? file.substr(0, dot) + digits + file.substr(dot) : file + digits;
}

bool exists(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0;
}

} // namespace

// Drops kept messages from the oldest end. A pending trigger holds back the time limit: with a
// length of 30 s, now at 40 s and a trigger at 36 s, messages from 6 s on stay instead of from 10
// s.
void Recorder::Impl::pruneKept(std::uint64_t now) {
    // Subtracting at most `now` itself stops the unsigned value from wrapping round when the
    // length exceeds it.
    std::uint64_t keepFrom = now - std::min<std::uint64_t>(now, lengthNs());
    {
        std::lock_guard<std::mutex> lock(mutex);
        for (const auto trigger : triggers) {
            keepFrom = std::min(keepFrom, trigger - std::min<std::uint64_t>(trigger, lengthNs()));
        }
    }
    // The byte limit applies even to messages that a pending trigger still needs, so a snapshot
    // can reach back less far than its length.
    while (!kept.empty() && (kept.front().time < keepFrom || keptBytes > snapshotBytes)) {
        keptBytes -= kept.front().bytes.size() + kept.front().stamp.size();
        kept.pop_front();
    }
}

std::uint64_t Recorder::Impl::lengthNs() const {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(snapshotLength).count());
}

std::uint64_t Recorder::Impl::afterNs() const {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(snapshotAfter).count());
}

// Expects the caller to hold the mutex. Raising the counter keeps two pending snapshots from
// sharing a name while neither file exists yet.
std::string Recorder::Impl::claimSnapshotName() {
    while (exists(numberedName(file, nextSnapshot))) {
        ++nextSnapshot;
    }
    return numberedName(file, nextSnapshot++);
}

// A trigger at 100 s with 30 s before and 5 s after is due from 105 s on and takes messages from
// 70 s to 105 s, both ends included. When finishing, it is written without waiting for the rest.
void Recorder::Impl::writeSnapshots(std::uint64_t now, bool finishing) {
    std::vector<std::pair<std::uint64_t, std::string>> due;
    {
        // Due triggers are moved out under the mutex and written after its release, so file work
        // does not hold up senders or callers.
        std::lock_guard<std::mutex> lock(mutex);
        for (auto it = triggers.begin(); it != triggers.end();) {
            if (finishing || *it + afterNs() <= now) {
                // Names are matched by position, which relies on triggers falling due in the order
                // they were pushed.
                due.emplace_back(*it, snapshotNames.front());
                snapshotNames.pop_front();
                it = triggers.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (const auto& d : due) {
        const std::uint64_t from = d.first - std::min<std::uint64_t>(d.first, lengthNs());
        const std::uint64_t to = d.first + afterNs();
        try {
            openFile(d.second);
            for (const auto& k : kept) {
                if (k.time >= from && k.time <= to) {
                    if (!k.stamp.empty()) {
                        // A channel id is also the topic's index, as init() numbers them that way.
                        writer->addMessage(traceChannelOf(*topics[k.channel]), k.sequence, k.time,
                                           k.time, k.stamp.data(), k.stamp.size());
                    }
                    writer->addMessage(k.channel, k.sequence, k.time, k.time, k.bytes.data(),
                                       k.bytes.size());
                }
            }
            closeFile();
            snapshotCount.fetch_add(1);
        } catch (const std::exception& e) {
            logLine(LogKind::Failure, prefix() + ": " + e.what());
            // Discarding the writer lets the next due snapshot start afresh; the failed one is not
            // retried, as its trigger is already gone.
            writer.reset();
        }
    }
}

} // namespace qn::record
