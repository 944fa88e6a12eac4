// Tests of the log hook: the standard streams by default, a client's handler when set.
#include <qn/log.hpp>
#include <qn/node.hpp>

#include "log_capture.hpp"
#include "stream_capture.hpp"

#include <gtest/gtest.h>

#include <iostream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace {

using qn::test::StreamCapture;

TEST(Log, LinesGoToTheStandardStreamsByKindUnlessAHandlerTakesThem) {
    StreamCapture out(std::cout);
    StreamCapture err(std::cerr);
    // Progress and warning lines share standard output; a failure line alone goes to standard
    // error.
    qn::logLine(qn::LogKind::Progress, "State changed: a -> b");
    qn::logLine(qn::LogKind::Warning, "failed to read property \"x\" from config file");
    qn::logLine(qn::LogKind::Failure, "node failed");

    std::vector<std::pair<qn::LogKind, std::string>> received;
    // The handler refers to the local vector, so it has to be removed before the test returns.
    qn::setLogHandler([&](qn::LogKind kind, const std::string& line) {
        // Throws before storing, so this line must be missing from the received list and appear on
        // the stream instead.
        if (line == "unlucky") {
            throw std::runtime_error("logger full");
        }
        received.emplace_back(kind, line);
    });
    qn::logLine(qn::LogKind::Failure, "to the handler");
    qn::logLine(qn::LogKind::Progress, "unlucky"); // the handler throws: the stream gets it
    // An empty handler restores the default output.
    qn::setLogHandler({});
    qn::logLine(qn::LogKind::Progress, "back to the stream");

    EXPECT_EQ(out.text(), "State changed: a -> b\n"
                          "failed to read property \"x\" from config file\n"
                          "unlucky\n"
                          "back to the stream\n");
    EXPECT_EQ(err.text(), "node failed\n");
    // Exactly one entry: the handled failure line is also absent from standard error, so a handler
    // replaces the stream and does not merely copy from it.
    EXPECT_EQ(received, (std::vector<std::pair<qn::LogKind, std::string>>{
                            {qn::LogKind::Failure, "to the handler"}}));
}

TEST(Log, ANodesFailureReachesTheHandlerAsAFailureLine) {
    qn::test::LogCapture log;
    qn::NodeBase root;
    auto child = std::make_unique<qn::NodeBase>();
    // The callback makes the child's initialisation fail. It is set first because the pointer is
    // empty once ownership moves into the root.
    child->setInitCallback([] { return false; });
    root.addNode("camera", std::move(child));
    // The child's failure makes the root's init() fail too, and the logged line carries the name
    // given to addNode().
    EXPECT_FALSE(root.init());
    EXPECT_EQ(log.lines(), (std::vector<qn::test::LogCapture::Line>{
                               {qn::LogKind::Failure, "failed to initialize node camera"}}));
}

} // namespace
