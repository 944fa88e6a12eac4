#include <qn/connection.hpp>
#include <qn/input.hpp>
#include <qn/message.hpp>
#include <qn/node.hpp>
#include <qn/output.hpp>

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

struct Frame : qn::MessageBase {
    std::string messageType() const override { return "vision::Frame"; }
    void serialize(std::ostream&) const override {}
    void deserialize(std::istream&) override {}
};

struct NamedOutput : qn::OutputBase {
    explicit NamedOutput(std::string type) : type(std::move(type)) {}
    std::string messageType() const override { return type; }
    std::string type;
};

struct RecordingInput : qn::InputBase {
    explicit RecordingInput(std::string type) : type(std::move(type)) {}
    void receive(const std::shared_ptr<qn::MessageBase>& message) override {
        received.push_back(message.get());
    }
    std::string messageType() const override { return type; }
    std::string description() const override { return {}; }
    void setDescription(const std::string&) override {}
    std::string displayName() const override { return {}; }
    void setDisplayName(const std::string&) override {}
    std::string type;
    std::vector<const qn::MessageBase*> received;
};

// root -> camera (output "image") and display (input "frame"), as a client would build them.
struct Graph : ::testing::Test {
    Graph() {
        auto cameraNode = std::make_unique<qn::NodeBase>();
        auto out = std::make_unique<NamedOutput>("vision::Frame");
        output = out.get();
        cameraNode->addOutput("image", std::move(out));
        camera = cameraNode.get();
        root.addNode("camera", std::move(cameraNode));

        auto displayNode = std::make_unique<qn::NodeBase>();
        auto in = std::make_unique<RecordingInput>("vision::Frame");
        input = in.get();
        displayNode->addInput("frame", std::move(in));
        display = displayNode.get();
        root.addNode("display", std::move(displayNode));
    }

    static std::string mismatchText(qn::OutputBase* out, qn::InputBase* in) {
        try {
            qn::connect(out, in);
        } catch (const std::invalid_argument& e) {
            return e.what();
        }
        return "no exception";
    }

    qn::NodeBase root;
    qn::NodeBase* camera = nullptr;
    qn::NodeBase* display = nullptr;
    NamedOutput* output = nullptr;
    RecordingInput* input = nullptr;
};

TEST_F(Graph, MatchingTypesDeliverEveryMessageOnce) {
    qn::Connection c = qn::connect(output, input);
    EXPECT_EQ(c.output(), output);
    EXPECT_EQ(c.input(), input);
    EXPECT_EQ(output->subscriberCount(), 1u);

    auto frame = std::make_shared<Frame>();
    output->send(frame);
    output->send(frame);
    EXPECT_EQ(input->received, (std::vector<const qn::MessageBase*>{frame.get(), frame.get()}));

    c.disconnect();
    EXPECT_EQ(output->subscriberCount(), 0u);
    EXPECT_EQ(c.output(), output); // the handle still names its former ports
    EXPECT_EQ(c.input(), input);
    output->send(frame);
    EXPECT_EQ(input->received.size(), 2u);
}

TEST_F(Graph, MismatchIsRefusedWithBothPortsNamed) {
    input->type = "vision::Pose";
    EXPECT_EQ(mismatchText(output, input), "connection failed: type mismatch: camera.image "
                                           "produces vision::Frame, display.frame requires "
                                           "vision::Pose");
    // Two ports typed with the abstract base would accept anything: refused as well.
    input->type = output->type = "qn::MessageBase";
    EXPECT_EQ(mismatchText(output, input), "connection failed: type mismatch: camera.image "
                                           "produces qn::MessageBase, display.frame requires "
                                           "qn::MessageBase");
    EXPECT_EQ(output->subscriberCount(), 0u);
}

TEST_F(Graph, NullPortsAndNodesAreRefused) {
    const struct {
        std::function<void()> call;
        const char* text;
    } cases[] = {
        {[&] { qn::connect(nullptr, input); }, "connection failed: null output"},
        {[&] { qn::connect(output, nullptr); }, "connection failed: null input"},
        {[&] { qn::connect(nullptr, "image", display, "frame"); },
         "connection failed: null source node"},
        {[&] { qn::connect(camera, "image", nullptr, "frame"); },
         "connection failed: null target node"},
    };
    for (const auto& c : cases) {
        try {
            c.call();
            ADD_FAILURE() << "expected std::invalid_argument: " << c.text;
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), c.text);
        }
    }
    EXPECT_EQ(output->subscriberCount(), 0u);
}

TEST_F(Graph, ConnectByNamesFindsDottedPathsAndNamesWhatIsMissing) {
    qn::Connection c = qn::connect(&root, "camera.image", display, "frame");
    EXPECT_EQ(c.output(), output);
    EXPECT_EQ(c.input(), input);

    const struct {
        qn::NodeBase* source;
        const char* outputName;
        qn::NodeBase* target;
        const char* inputName;
        const char* text;
    } cases[] = {
        {camera, "image", display, "missing", "node display has no input \"missing\""},
        {camera, "nope", display, "frame", "node camera has no output \"nope\""},
        {&root, "ghost.image", display, "frame", "node  has no output \"ghost.image\""},
    };
    for (const auto& k : cases) {
        try {
            qn::connect(k.source, k.outputName, k.target, k.inputName);
            ADD_FAILURE() << "expected std::invalid_argument: " << k.text;
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), k.text);
        }
    }
    EXPECT_EQ(output->subscriberCount(), 1u);
}

TEST_F(Graph, HandlesShareOneSubscription) {
    qn::Connection first = qn::connect(output, input);
    qn::Connection second = qn::connect(output, input);
    auto frame = std::make_shared<Frame>();
    output->send(frame);
    EXPECT_EQ(input->received.size(), 2u); // two subscriptions, two deliveries

    std::vector<unsigned long> removed;
    output->onSubscriberRemoved([&](unsigned long id) { removed.push_back(id); });
    qn::Connection copy;
    copy = first;
    copy.disconnect();
    first.disconnect(); // the same subscription again: nothing left to remove, still announced
    EXPECT_EQ(removed, (std::vector<unsigned long>{0, 0}));
    EXPECT_EQ(output->subscriberCount(), 1u);

    qn::Connection moved = std::move(second);
    EXPECT_EQ(second.output(), nullptr);
    second.disconnect(); // empty: does nothing
    EXPECT_EQ(output->subscriberCount(), 1u);
    moved.disconnect();
    EXPECT_EQ(output->subscriberCount(), 0u);
}

TEST_F(Graph, ScopedConnectionEndsItsSubscriptionExactlyOnce) {
    {
        qn::Connection plain = qn::connect(output, input);
        qn::ScopedConnection scoped(std::move(plain));
        EXPECT_EQ(plain.output(), nullptr);
        EXPECT_EQ(scoped.output(), output);
        EXPECT_EQ(output->subscriberCount(), 1u);
    }
    EXPECT_EQ(output->subscriberCount(), 0u);

    qn::ScopedConnection held = qn::connect(output, input);
    {
        qn::ScopedConnection other = qn::connect(output, input);
        EXPECT_EQ(output->subscriberCount(), 2u);
        // Assigning over a held subscription ends it: no subscription may outlive its handles.
        held = std::move(other);
        EXPECT_EQ(output->subscriberCount(), 1u);
        EXPECT_EQ(other.output(), nullptr);
    }
    EXPECT_EQ(output->subscriberCount(), 1u); // the moved-from handle ended nothing
    held.disconnect();
    EXPECT_EQ(output->subscriberCount(), 0u);
}

} // namespace
