/*
 * Tells systemd when the application is ready and when it stops, and pings its watchdog in between
 * for as long as every node is ok. A thread started in afterStart() walks the nodes' health each
 * round and withholds the ping while one is not ok, which lets systemd's timeout run out. The stop
 * flag, its mutex and the condition variable end that thread, and it is joined before "STOPPING=1"
 * is sent. Without QN_CONTROL_SYSTEMD only a refusal is built.
 */
#include <qn/control/watchdog.hpp>

#include <qn/extension.hpp>
#include <qn/health.hpp>
#include <qn/log.hpp>
#include <qn/node.hpp>

#include <stdexcept>

#if defined(QN_CONTROL_SYSTEMD)
#include <systemd/sd-daemon.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#endif

namespace qn::control {

#if defined(QN_CONTROL_SYSTEMD)

namespace {

struct Unhealthy {
    std::string path;
    HealthReport report;
};

// The first node that is not ok, depth first in name order (the root as "(root)").
std::optional<Unhealthy> firstUnhealthy(const NodeBase& node, const std::string& path) {
    // A node is tested before its children, so if both "a" and "a.b" are not ok, "a" is the one
    // reported.
    HealthReport report = node.health();
    if (report.health != Health::Ok) {
        return Unhealthy{path.empty() ? "(root)" : path, std::move(report)};
    }
    for (const auto& [name, child] : node.nodes()) {
        if (auto found = firstUnhealthy(*child, path.empty() ? name : path + "." + name)) {
            return found;
        }
    }
    return std::nullopt;
}

std::string interval(std::chrono::microseconds every) {
    char text[32];
    // 1500000 microseconds read "1.5 s", 500000 read "500 ms".
    if (every >= std::chrono::seconds(1)) {
        std::snprintf(text, sizeof text, "%g s", static_cast<double>(every.count()) / 1e6);
    } else {
        std::snprintf(text, sizeof text, "%g ms", static_cast<double>(every.count()) / 1e3);
    }
    return text;
}

// The notifications around the running tree, and the thread that pings in between.
class WatchdogExtension final : public ApplicationExtension {
public:
    // Covers an end without beforeStop(): destroying a std::thread that is still joinable would
    // terminate the program.
    ~WatchdogExtension() override { stopPinging(); }

    void afterStart(Application& app) override {
        const char* socket = std::getenv("NOTIFY_SOCKET");
        if (socket == nullptr || *socket == '\0') {
            return; // not under systemd: nobody to tell
        }
        // Sent before the watchdog is looked at, so a service without one still reports that it is
        // ready.
        notify("READY=1");
        std::uint64_t usec = 0;
        // The 0 leaves the environment variables in place. A negative result is an errno value, 0
        // means that no watchdog is expected of this process.
        const int enabled = ::sd_watchdog_enabled(0, &usec);
        if (enabled < 0) {
            logLine(LogKind::Warning, std::string("watchdog: WATCHDOG_USEC is not usable (") +
                                          std::strerror(-enabled) + "); not pinging");
            return;
        }
        if (enabled == 0 || usec == 0) {
            return; // no watchdog for this process
        }
        // Half of systemd's timeout, so that a round may run late without missing it: 30000000
        // microseconds give a ping every 15 s.
        const std::chrono::microseconds every(usec / 2);
        logLine(LogKind::Progress,
                "watchdog: pinging systemd every " + interval(every) + " while every node is ok");
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // stopPinging() leaves the flag set; without this reset, a thread started after an
            // earlier stop would end at once.
            stopping_ = false;
        }
        // The thread uses `app` by reference until stopPinging() has joined it.
        thread_ = std::thread([this, &app, every] { ping(*app.rootNode(), every); });
    }

    void beforeStop(Application&) override {
        stopPinging();
        notify("STOPPING=1");
    }

private:
    void ping(const NodeBase& root, std::chrono::microseconds every) {
        bool paused = false;
        std::unique_lock<std::mutex> lock(mutex_);
        while (!stopping_) {
            // Health checks and notifications run without the lock, so stopPinging() can set the
            // flag meanwhile; its join still waits for the round to end.
            lock.unlock();
            if (const std::optional<Unhealthy> sick = firstUnhealthy(root, "")) {
                // `paused` limits the log to one line per change instead of one per round. A
                // second node that fails during the pause is not named.
                if (!paused) {
                    paused = true;
                    logLine(LogKind::Warning,
                            "watchdog: not pinging while " + sick->path + " is " +
                                healthName(sick->report.health) +
                                (sick->report.reason.empty() ? "" : ": " + sick->report.reason));
                }
            } else {
                if (paused) {
                    paused = false;
                    logLine(LogKind::Progress, "watchdog: pinging again, every node is ok");
                }
                notify("WATCHDOG=1");
            }
            lock.lock();
            // The predicate is tested before sleeping, so a stop requested during the round ends
            // the loop without a further wait, and a spurious wakeup does not cause an early ping.
            wake_.wait_for(lock, every, [this] { return stopping_; });
        }
    }

    void stopPinging() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // Changed under the mutex, so the request cannot slip in between the thread's test of
            // the flag and its sleep.
            stopping_ = true;
        }
        wake_.notify_all();
        // Not joinable when no thread was started or it was joined before, so the destructor may
        // repeat what beforeStop() did.
        if (thread_.joinable()) {
            thread_.join();
        }
    }

    // Says a failure to notify once (a socket that went away would fail every time).
    void notify(const char* state) {
        const int sent = ::sd_notify(0, state);
        // exchange() gives the earlier value, so one failure is logged even if the pinging thread
        // and the caller's thread fail together. Without NOTIFY_SOCKET sd_notify() returns 0,
        // which is no failure.
        if (sent < 0 && !failed_.exchange(true)) {
            logLine(LogKind::Warning,
                    std::string("watchdog: cannot notify systemd: ") + std::strerror(-sent));
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false; // under mutex_
    std::atomic<bool> failed_{false};
    std::thread thread_;
};

} // namespace

bool watchdogAvailable() { return true; }

void enableWatchdog(Application& app) { app.addExtension(std::make_unique<WatchdogExtension>()); }

#else

bool watchdogAvailable() { return false; }

// Throws rather than doing nothing, so a caller that can go on without a watchdog asks
// watchdogAvailable() first.
void enableWatchdog(Application&) {
    throw std::runtime_error("watchdog: this build of quenor_control cannot notify systemd (it "
                             "was built without libsystemd)");
}

#endif

} // namespace qn::control
