/*
 * Exercises the map from type names to node factories. Factories are handed over as unique_ptr, so
 * the registry decides when they die, and the tests read that moment and the number of nodes made
 * from the variables CountingFactory refers to. A failed lookup throws with the type name in its
 * text.
 */
#include <qn/node.hpp>

#include "expect_throw.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>

namespace {

struct Camera : qn::NodeBase {};

// Counts its calls and its own destruction, so tests see which factory did what.
struct CountingFactory : qn::NodeFactory {
    CountingFactory(int& created, bool& destroyed) : created_(created), destroyed_(destroyed) {}
    ~CountingFactory() override { destroyed_ = true; }
    std::unique_ptr<qn::NodeBase> create() override {
        ++created_;
        return std::make_unique<Camera>();
    }
    int& created_;
    bool& destroyed_;
};

TEST(NodeRegistry, DefaultRegistryIsOneObject) {
    EXPECT_NE(qn::NodeRegistry::defaultRegistry(), nullptr);
    EXPECT_EQ(qn::NodeRegistry::defaultRegistry(), qn::NodeRegistry::defaultRegistry());
}

TEST(NodeRegistry, FirstRegistrationWins) {
    qn::NodeRegistry registry;
    int firstCreated = 0, secondCreated = 0;
    bool firstDestroyed = false, secondDestroyed = false;
    registry.registerNode("camera",
                          std::make_unique<CountingFactory>(firstCreated, firstDestroyed));

    // Declared as a pointer to the base, so std::move passes this very object. A pointer to
    // CountingFactory would be emptied by the conversion alone, and the null check below would
    // prove nothing.
    std::unique_ptr<qn::NodeFactory> second =
        std::make_unique<CountingFactory>(secondCreated, secondDestroyed);
    registry.registerNode("camera", std::move(second));
    EXPECT_EQ(second, nullptr);
    EXPECT_TRUE(secondDestroyed);
    EXPECT_FALSE(firstDestroyed);

    auto node = registry.createNodeInstance("camera");
    ASSERT_NE(node, nullptr);
    EXPECT_NE(dynamic_cast<Camera*>(node.get()), nullptr);
    EXPECT_EQ(node->name(), "");
    EXPECT_EQ(node->parent(), nullptr);
    EXPECT_EQ(node->state(), qn::NodeBase::State::Uninitialized);
    // The result is dropped on purpose: only the count matters, and it shows that a second call
    // makes a second node.
    registry.createNodeInstance("camera");
    EXPECT_EQ(firstCreated, 2);
    EXPECT_EQ(secondCreated, 0);
}

TEST(NodeRegistry, UnregisterDestroysTheFactoryAndFreesTheName) {
    qn::NodeRegistry registry;
    int created = 0;
    bool destroyed = false;
    registry.unregisterNode("camera"); // not registered: nothing happens
    registry.registerNode("camera", std::make_unique<CountingFactory>(created, destroyed));
    registry.unregisterNode("camera");
    EXPECT_TRUE(destroyed);

    registry.registerNode<Camera>("camera");
    // The temporary unique_ptr lives until the end of the full expression, so the pointer from
    // get() is still valid during the cast.
    EXPECT_NE(dynamic_cast<Camera*>(registry.createNodeInstance("camera").get()), nullptr);
}

TEST(NodeRegistry, UnknownTypeIsNamedAndCanBeRegisteredLater) {
    qn::NodeRegistry registry;
    EXPECT_THROW_MSG(registry.createNodeInstance("lidar"), std::out_of_range,
                     "node type \"lidar\" is not registered");
    // The failed lookup above must not have left an entry behind, or this registration would lose
    // to it.
    registry.registerNode("lidar", std::make_unique<qn::NodeFactoryFor<Camera>>());
    EXPECT_NE(registry.createNodeInstance("lidar"), nullptr);
}

} // namespace
