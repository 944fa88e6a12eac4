/*
 * Adds command line options that put a recorder, a player or both under the application's root,
 * and lets SIGUSR1 trigger snapshots. addNodes() turns the given options into node properties,
 * both for a real run and for a description; only the real run goes on to let the player take
 * over. In snapshot mode a request travels from the signal handler through a global counter to a
 * watcher thread, which calls the recorder. The nodes must therefore exist before the watcher
 * starts, and the watcher is joined before the application stops.
 */
#include <qn/record/recording.hpp>

#include <qn/extension.hpp>
#include <qn/log.hpp>
#include <qn/record/player.hpp>
#include <qn/record/recorder.hpp>

#include <atomic>
#include <chrono>
#include <csignal>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

namespace qn::record {

namespace {

// A counter and not a flag: two signals handled between two looks of the watcher still give two
// snapshots.
std::atomic<int> snapshotRequests{0};

// Only counts, because locking, allocating and logging are not allowed in a signal handler;
// watch() does that work on its own thread.
extern "C" void onSnapshotSignal(int) { snapshotRequests.fetch_add(1); }

class RecordingExtension final : public ApplicationExtension {
public:
    std::vector<Option> options() const override {
        return {
            {"record", "record the tree's outputs into this MCAP file", "file"},
            {"record-outputs", "the outputs to record, by path, separated by commas", "paths"},
            {"record-compression", "compression of the recording: none, zstd or lz4", "name"},
            {"record-budget", "bytes of messages waiting to be written, at most", "bytes"},
            {"record-snapshot", "keep the last moments in memory, write them at each SIGUSR1", ""},
            {"record-snapshot-length", "how far back a snapshot reaches (30s)", "duration"},
            {"record-snapshot-after", "how long a snapshot goes on after SIGUSR1 (5s)", "duration"},
            {"replay", "play this recording in place of the nodes that produced it", "file"},
            {"replay-outputs", "the recorded outputs to play, separated by commas", "paths"},
            {"replay-rate", "1 as recorded, 2 twice as fast, 0 as fast as consumers take them",
             "factor"},
            {"replay-start", "how much of the recording's beginning to skip", "duration"},
            {"replay-loop", "play the recording again and again", ""},
            {"replay-clock", "run the activities on the recording's time, the same at every replay",
             ""},
        };
    }

    // The finished handler is set before the player takes over, and the application quits when
    // playback ends. A failure to take over is rethrown with the option's name, so that the user
    // sees which argument caused it.
    void afterLoading(Application& app, const Given& given) override {
        addNodes(app, given);
        if (player_ != nullptr) {
            player_->setFinishedHandler([&app] { app.requestQuit(); });
            try {
                player_->takeOver();
            } catch (const std::exception& e) {
                throw std::invalid_argument(std::string("--replay: ") + e.what());
            }
        }
    }

    // The description shows the recorder and the player the run would have (with their
    // counters), the recording not opened and no producer taken out.
    void beforeDescribe(Application& app, const Given& given) override { addNodes(app, given); }

    void afterStart(Application&) override {
        if (!snapshots_) {
            return;
        }
        // SIGUSR1 triggers a snapshot only where the program left the signal alone.
        struct sigaction current {};
        if (::sigaction(SIGUSR1, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) {
            struct sigaction action {};
            action.sa_handler = onSnapshotSignal;
            ::sigemptyset(&action.sa_mask);
            // System calls that the signal interrupts are restarted where the system supports it,
            // so other code sees fewer EINTR failures.
            action.sa_flags = SA_RESTART;
            ::sigaction(SIGUSR1, &action, nullptr);
            handling_ = true;
        } else {
            logLine(LogKind::Warning, "recorder: SIGUSR1 belongs to the program, so it triggers "
                                      "no snapshot");
        }
        // Watching starts from the present count, so requests counted before this point give no
        // snapshot.
        seen_ = snapshotRequests.load();
        watching_ = true;
        watcher_ = std::thread([this] { watch(); });
    }

    void beforeStop(Application&) override { stopWatching(); }

    ~RecordingExtension() override { stopWatching(); }

private:
    // Throws std::invalid_argument when an option lacks the file option it depends on, when the
    // node's name is taken, or when a property refuses its value.
    void addNodes(Application& app, const Given& given) {
        NodeBase* root = app.rootNode();
        const auto has = [&](const char* name) { return given.count(name) != 0; };
        // An option that was not given leaves the property as the node set it up.
        const auto set = [&](NodeBase& node, const char* option, const char* property) {
            const auto found = given.find(option);
            if (found == given.end()) {
                return;
            }
            try {
                node.property(property)->value().setFromString(found->second);
            } catch (const std::exception& e) {
                throw std::invalid_argument("--" + std::string(option) + ": " + e.what());
            }
        };
        // Both dependency checks come before any node is made, so a wrong combination leaves the
        // tree unchanged.
        for (const char* option :
             {"record-outputs", "record-compression", "record-budget", "record-snapshot",
              "record-snapshot-length", "record-snapshot-after"}) {
            if (has(option) && !has("record")) {
                throw std::invalid_argument("--" + std::string(option) + " needs --record=FILE");
            }
        }
        for (const char* option :
             {"replay-outputs", "replay-rate", "replay-start", "replay-loop", "replay-clock"}) {
            if (has(option) && !has("replay")) {
                throw std::invalid_argument("--" + std::string(option) + " needs --replay=FILE");
            }
        }
        if (has("replay")) {
            if (root->nodes().count("player") != 0) {
                throw std::invalid_argument("--replay: the root already has a node \"player\"");
            }
            player_ = root->emplaceNode<Player>("player");
            player_->setFile(given.at("replay"));
            set(*player_, "replay-outputs", "outputs");
            set(*player_, "replay-rate", "rate");
            set(*player_, "replay-start", "start");
            // A switch carries no value of its own: its presence alone sets the property.
            if (has("replay-loop")) {
                player_->property("loop")->value().setFromString("true");
            }
            if (has("replay-clock")) {
                player_->property("clock")->value().setFromString("true");
            }
        }
        if (has("record")) {
            if (root->nodes().count("recorder") != 0) {
                throw std::invalid_argument("--record: the root already has a node \"recorder\"");
            }
            recorder_ = root->emplaceNode<Recorder>("recorder");
            recorder_->setFile(given.at("record"));
            set(*recorder_, "record-outputs", "outputs");
            set(*recorder_, "record-compression", "compression");
            set(*recorder_, "record-budget", "budget");
            set(*recorder_, "record-snapshot-length", "snapshotLength");
            set(*recorder_, "record-snapshot-after", "snapshotAfter");
            if (has("record-snapshot")) {
                recorder_->property("mode")->value().setFromString("snapshot");
                snapshots_ = true;
            }
        }
    }

    // Polls every 20 ms, since the handler cannot notify a condition variable. The same interval
    // bounds how long stopWatching() waits for an idle watcher.
    void watch() {
        while (watching_.load()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            const int requests = snapshotRequests.load();
            while (seen_ < requests) {
                // Counted before the attempt, so a snapshot that fails is logged once and not
                // tried again.
                ++seen_;
                try {
                    logLine(LogKind::Progress,
                            "recorder: SIGUSR1: snapshot to " + recorder_->snapshot());
                } catch (const std::exception& e) {
                    logLine(LogKind::Failure, std::string("recorder: ") + e.what());
                }
            }
        }
    }

    // Runs from beforeStop() and again from the destructor; joinable() and handling_ make the
    // second call harmless. The thread is joined first, so no snapshot() call from it is still
    // running afterwards.
    void stopWatching() {
        watching_ = false;
        if (watcher_.joinable()) {
            watcher_.join();
        }
        // Only a handler installed here is taken back. The default action returns, under which
        // SIGUSR1 ends the process.
        if (handling_) {
            struct sigaction action {};
            action.sa_handler = SIG_DFL;
            ::sigemptyset(&action.sa_mask);
            ::sigaction(SIGUSR1, &action, nullptr);
            handling_ = false;
        }
    }

    Recorder* recorder_ = nullptr;
    Player* player_ = nullptr;
    bool snapshots_ = false;
    bool handling_ = false;
    // Written before the watcher starts and afterwards only by it, so it needs no atomic.
    int seen_ = 0;
    std::atomic<bool> watching_{false};
    std::thread watcher_;
};

} // namespace

void enableRecording(Application& app) { app.addExtension(std::make_unique<RecordingExtension>()); }

} // namespace qn::record
