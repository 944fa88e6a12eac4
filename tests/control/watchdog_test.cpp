// The watchdog's notifications, end to end without systemd: the test binds the notification
// socket itself and names it to the library as systemd would (NOTIFY_SOCKET, WATCHDOG_USEC,
// WATCHDOG_PID), then reads what arrives.
#include <qn/control/watchdog.hpp>

#include <args.hpp>
#include <environment.hpp>
#include <expect_throw.hpp>
#include <log_capture.hpp>
#include <temp_dir.hpp>

#include <qn/application.hpp>
#include <qn/node.hpp>

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using qn::test::ScopedVariable;

// A Unix datagram socket bound where systemd's notification socket would be.
class NotifySocket {
public:
    explicit NotifySocket(const std::string& path) : path_(path) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        if (path.size() >= sizeof address.sun_path) {
            throw std::runtime_error("socket path too long: " + path);
        }
        path.copy(address.sun_path, path.size());
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0 ||
            ::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            throw std::runtime_error("cannot bind " + path);
        }
    }
    ~NotifySocket() { ::close(fd_); }
    NotifySocket(const NotifySocket&) = delete;
    NotifySocket& operator=(const NotifySocket&) = delete;

    const std::string& path() const { return path_; }

    // The next datagram, waiting up to `timeout`; nothing when none came.
    std::optional<std::string> next(std::chrono::milliseconds timeout) {
        pollfd ready{fd_, POLLIN, 0};
        if (::poll(&ready, 1, static_cast<int>(timeout.count())) != 1) {
            return std::nullopt;
        }
        char buffer[4096];
        const ssize_t size = ::recv(fd_, buffer, sizeof buffer, 0);
        return size < 0 ? std::nullopt : std::optional<std::string>(std::string(buffer, size));
    }
    // Every datagram already queued.
    std::vector<std::string> drain() {
        std::vector<std::string> all;
        while (auto datagram = next(0ms)) {
            all.push_back(*datagram);
        }
        return all;
    }

private:
    std::string path_;
    int fd_ = -1;
};

class Root : public qn::NodeBase {
public:
    Root() { camera = emplaceNode<qn::NodeBase>("camera"); }
    qn::NodeBase* camera = nullptr;
};

// An application with the watchdog enabled, its tree running from construction to `quit()`.
class Running {
public:
    Running() {
        argv_ = args_.argv();
        auto root = std::make_unique<Root>();
        root_ = root.get();
        app_ = std::make_unique<qn::Application>(args_.argc(), argv_, std::move(root));
        qn::control::enableWatchdog(*app_);
        app_->setConfigFile(dir_ / "settings.json");
        app_->loadProperties();
        if (!app_->run()) {
            throw std::runtime_error("the tree did not start");
        }
    }
    ~Running() { quit(); }
    void quit() {
        if (app_) {
            app_->quit();
            app_.reset();
        }
    }
    qn::NodeBase& camera() { return *root_->camera; }

private:
    qn::test::TempDir dir_;
    qn::test::Args args_{};
    char** argv_ = nullptr;
    Root* root_ = nullptr;
    std::unique_ptr<qn::Application> app_;
};

bool waitForLine(const qn::test::LogCapture& log, qn::LogKind kind, const std::string& line) {
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < deadline) {
        const auto texts = log.texts(kind);
        if (std::find(texts.begin(), texts.end(), line) != texts.end()) {
            return true;
        }
        std::this_thread::sleep_for(5ms);
    }
    return false;
}

class Watchdog : public ::testing::Test {
protected:
    void SetUp() override {
        if (!qn::control::watchdogAvailable()) {
            GTEST_SKIP() << "built without libsystemd";
        }
    }
    qn::test::TempDir dir_;
    NotifySocket socket_{dir_ / "notify"};
    ScopedVariable notifySocket_{"NOTIFY_SOCKET", socket_.path()};
};

// Ready once the tree runs, pings every 20 ms while every node is ok, none while one is degraded
// (one line naming it), pings again once it is ok, stopping before the tree stops.
TEST_F(Watchdog, PingsOnlyWhileEveryNodeIsHealthy) {
    ScopedVariable usec("WATCHDOG_USEC", "40000");
    ScopedVariable pid("WATCHDOG_PID", std::to_string(::getpid()));
    qn::test::LogCapture log;
    Running running;
    EXPECT_EQ(socket_.next(5000ms), "READY=1");
    EXPECT_EQ(socket_.next(5000ms), "WATCHDOG=1");
    EXPECT_TRUE(waitForLine(log, qn::LogKind::Progress,
                            "watchdog: pinging systemd every 20 ms while every node is ok"));

    running.camera().reportHealth(qn::Health::Degraded, "no frames for 2.0 s");
    ASSERT_TRUE(waitForLine(log, qn::LogKind::Warning,
                            "watchdog: not pinging while camera is degraded: no frames for 2.0 s"));
    for (const std::string& sent : socket_.drain()) {
        EXPECT_EQ(sent, "WATCHDOG=1"); // sent before the thread saw the report
    }
    EXPECT_EQ(socket_.next(200ms), std::nullopt); // ten intervals without a ping
    running.camera().reportHealth(qn::Health::Failed, "camera unplugged");
    EXPECT_EQ(socket_.next(100ms), std::nullopt);

    running.camera().reportHealth(qn::Health::Ok);
    EXPECT_EQ(socket_.next(5000ms), "WATCHDOG=1");
    EXPECT_TRUE(
        waitForLine(log, qn::LogKind::Progress, "watchdog: pinging again, every node is ok"));
    const auto warnings = log.texts(qn::LogKind::Warning);
    EXPECT_EQ(
        std::count_if(warnings.begin(), warnings.end(),
                      [](const std::string& line) { return line.rfind("watchdog:", 0) == 0; }),
        1); // once per pause, though the reason changed

    running.quit();
    std::vector<std::string> last = socket_.drain();
    ASSERT_FALSE(last.empty());
    EXPECT_EQ(last.back(), "STOPPING=1");
    last.pop_back();
    for (const std::string& sent : last) {
        EXPECT_EQ(sent, "WATCHDOG=1");
    }
    EXPECT_EQ(socket_.next(60ms), std::nullopt); // the pinging thread is gone
}

// Without a watchdog for this process, only the start and the stop are told.
TEST_F(Watchdog, TellsOnlyReadyAndStoppingWithoutAnIntervalForThisProcess) {
    const struct {
        const char* name;
        std::optional<std::string> usec;
        std::optional<std::string> pid;
        std::string warning; // empty: none
    } cases[] = {
        {"no interval", std::nullopt, std::nullopt, ""},
        {"another process's", "40000", "1", ""},
        {"not a number", "forty", std::nullopt,
         "watchdog: WATCHDOG_USEC is not usable (Invalid argument); not pinging"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedVariable usec("WATCHDOG_USEC", c.usec);
        ScopedVariable pid("WATCHDOG_PID", c.pid);
        qn::test::LogCapture log;
        {
            Running running;
            std::this_thread::sleep_for(100ms); // five intervals, were there one
        }
        EXPECT_EQ(socket_.drain(), (std::vector<std::string>{"READY=1", "STOPPING=1"}));
        std::vector<std::string> expected;
        if (!c.warning.empty()) {
            expected.push_back(c.warning);
        }
        EXPECT_EQ(log.texts(qn::LogKind::Warning), expected);
    }
}

// Outside systemd nothing is sent, and nothing fails.
TEST_F(Watchdog, SendsNothingOutsideSystemd) {
    ScopedVariable noSocket("NOTIFY_SOCKET", std::nullopt);
    ScopedVariable usec("WATCHDOG_USEC", "40000");
    ScopedVariable pid("WATCHDOG_PID", std::to_string(::getpid()));
    qn::test::LogCapture log;
    {
        Running running;
        std::this_thread::sleep_for(60ms);
    }
    EXPECT_EQ(socket_.drain(), std::vector<std::string>{});
    for (const auto& [kind, line] : log.lines()) {
        EXPECT_NE(line.rfind("watchdog", 0), 0) << line;
    }
}

} // namespace

// A build without libsystemd has the call, and it says what is missing.
TEST(WatchdogUnavailable, SaysSoWhenAskedFor) {
    if (qn::control::watchdogAvailable()) {
        GTEST_SKIP() << "built with libsystemd";
    }
    qn::test::Args args{};
    qn::Application app(args.argc(), args.argv(), std::make_unique<qn::NodeBase>());
    EXPECT_THROW_MSG(qn::control::enableWatchdog(app), std::runtime_error,
                     "watchdog: this build of quenor_control cannot notify systemd (it was built "
                     "without libsystemd)");
}
