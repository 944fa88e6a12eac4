/*
 * Runs an IoThread twice, once with a body that throws and once with one that waits to be stopped.
 * The exception must reach the failure text, the onFailure callback and the log, and the text must
 * stay readable after stop until the next start clears it.
 */
#include "zmq/io_thread.hpp"

#include "log_capture.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

TEST(IoThread, AThreadThatEndsOnItsOwnSaysSoUntilTheNextStart) {
    qn::test::LogCapture log;
    qn::NodeBase root;
    // The node's name becomes the prefix of the logged line, "link: ".
    root.addNode("link", std::make_unique<qn::NodeBase>());
    const qn::NodeBase& node = *root.node("link");
    qn::zmq::detail::IoThread thread(node, "qn-test-io");
    std::vector<std::string> told;
    const sigslot::scoped_connection connection =
        thread.onFailure([&](const std::string& what) { told.push_back(what); });

    thread.start([](zmq::context_t&, const qn::zmq::detail::IoThread::Attached& attached) {
        attached("ipc://somewhere");
        throw std::runtime_error("the socket went away");
    });
    thread.stop({}); // joins the thread, which has ended or is ending on its own
    EXPECT_EQ(thread.boundEndpoint(), "ipc://somewhere");
    EXPECT_EQ(thread.failure(), "the I/O thread ended: the socket went away");
    EXPECT_EQ(told, std::vector<std::string>{"the I/O thread ended: the socket went away"});
    EXPECT_EQ(log.texts(qn::LogKind::Failure),
              std::vector<std::string>{"link: the I/O thread ended: the socket went away"});

    thread.start([&](zmq::context_t&, const qn::zmq::detail::IoThread::Attached& attached) {
        attached("ipc://again");
        while (!thread.stopping()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    // Checked while the second body still runs, so the old failure has to be gone by the time
    // start returns.
    EXPECT_EQ(thread.failure(), "");
    thread.stop({});
    EXPECT_EQ(thread.failure(), "");
    EXPECT_EQ(told.size(), 1u);
}

} // namespace
