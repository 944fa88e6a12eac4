// The recorder's state, shared by its tap on the outputs, its writer thread and its snapshots.
#pragma once

#include <qn/messageregistry.hpp>
#include <qn/output.hpp>
#include <qn/record/mcap.hpp>
#include <qn/record/recorder.hpp>
#include <qn/record/schema.hpp>

#include "record/send_clock.hpp"
#include "record/tap_queue.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qn::record {

struct Recorder::Impl {
    struct Topic {
        std::string path;
        OutputBase* output = nullptr;
        unsigned long observer = 0;
        bool observing = false;
        std::uint16_t channel = 0;
        std::string type;
        std::string layoutText;
        FieldType layout;
        std::atomic<std::size_t> estimate{1024};
        std::atomic<unsigned long> lostForRoom{0};
        std::atomic<unsigned long> lostForFailure{0};
        unsigned long reported = 0;
        std::uint32_t sequence = 0; // the writer thread's
        // The messages sent and not yet taken by the writer thread.
        detail::TapQueue tap;
        // The channel of its trace stamps in the current file, once a stamped message came.
        std::uint16_t traceChannel = 0;
        bool traceOpen = false;
    };
    struct Entry {
        Topic* topic;
        std::uint32_t sequence;
        std::uint64_t time;
        std::shared_ptr<MessageBase> message;
        std::size_t cost;
    };
    struct Kept {
        std::uint16_t channel;
        std::uint32_t sequence;
        std::uint64_t time;
        std::string bytes;
        std::string stamp; // its trace stamp's record, empty without one
    };

    Recorder& node;
    NodeBase* root = nullptr;

    // Settings.
    std::string file;
    std::string outputs;
    std::string compression = "none";
    std::string encoding = "binary";
    std::string policy = "drop";
    std::string mode = "continuous";
    unsigned long budget = 256ul * 1024 * 1024;
    unsigned long chunkSize = 4ul * 1024 * 1024;
    std::chrono::milliseconds snapshotLength{30000};
    std::chrono::milliseconds snapshotAfter{5000};
    unsigned long snapshotBytes = 256ul * 1024 * 1024;

    // Counters.
    std::atomic<unsigned long> recordedCount{0};
    std::atomic<unsigned long> lostCount{0};
    std::atomic<unsigned long> bytesWritten{0};
    std::atomic<unsigned long> snapshotCount{0};

    std::vector<std::unique_ptr<Topic>> topics;
    bool wait = false;
    bool json = false;
    bool snapshotMode = false;
    bool initialized = false;

    // Between the sending threads and the writer thread. The messages themselves wait in each
    // topic's tap; the bytes they are counted at, over every topic, in `queuedBytes`.
    alignas(64) std::atomic<std::size_t> queuedBytes{0};
    alignas(64) std::size_t budgetBytes = 0;
    detail::SendClock clock;
    std::atomic<bool> wakeRequested{false};
    std::atomic<int> roomWaiters{0};
    alignas(64) std::mutex mutex;
    std::condition_variable wake;
    std::condition_variable room;
    std::condition_variable drained;
    std::uint64_t flushWanted = 0;          // drain() calls so far, under the mutex
    std::uint64_t flushDone = 0;            // those the writer thread has answered, under the mutex
    bool stopping = false;                  // under the mutex
    std::atomic<std::uint64_t> lastTime{0}; // the latest log time written
    std::vector<std::uint64_t> triggers;    // snapshot trigger times, under the mutex
    unsigned nextSnapshot = 1;
    std::thread writerThread;

    // The writer thread's own.
    std::unique_ptr<McapWriter> writer;
    std::deque<Kept> kept;
    std::size_t keptBytes = 0;
    std::string scratch;
    std::string stampScratch;
    std::uint16_t traceSchema = 0;    // in the current file, 0 before its first stamp
    std::int64_t monotonicToWall = 0; // read at each batch
    std::string writeFailure;
    std::chrono::steady_clock::time_point lastReport{};
    std::vector<Entry> batch; // one pass's messages, released together at its end

    explicit Impl(Recorder& owner) : node(owner) {}

    std::string prefix() const;
    void push(Topic& topic, const std::shared_ptr<MessageBase>& message);
    bool waitForRoom(std::size_t cost);
    void lose(Topic& topic);
    void requestWake();
    // One pass of the writer thread over every tap; false when it found nothing.
    bool pass(bool finishing);
    void openFile(const std::string& path);
    void closeFile();
    // Serialises one message into `out` in the file's encoding; false (counted) when it fails.
    void encode(const Entry& e, std::string& out);
    void loseForFailure(Topic& topic, const std::string& what);
    // The record of the trace stamp of `e`'s message in the file's encoding into `out`; false
    // (nothing written) for a message without a stamp.
    bool encodeStamp(const Entry& e, std::string& out);
    // The channel of `topic`'s stamps in the current file, added at its first stamp.
    std::uint16_t traceChannelOf(Topic& topic);
    void write(Entry& e);
    void pruneKept(std::uint64_t now);
    std::uint64_t lengthNs() const;
    std::uint64_t afterNs() const;
    std::string claimSnapshotName();
    void writeSnapshots(std::uint64_t now, bool finishing);
    std::deque<std::string> snapshotNames; // under the mutex, one per trigger

    void reportLosses(bool force);
    void run();
    bool init();
    void deinit();
};

} // namespace qn::record
