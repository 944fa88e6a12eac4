/*
 * Tests a registry that maps type names to factories and builds messages by name. Two small
 * message types and two factories serve as material: one factory flags its own destruction, which
 * makes ownership visible, and one returns null. The tests go from the plain path, register then
 * create then deserialize, through refused calls and their error texts, to a factory still held
 * after its name was unregistered. The last test creates messages on several threads while the
 * main thread adds and removes another type.
 */
#include <qn/messageregistry.hpp>

#include "expect_throw.hpp"
#include "stress.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <iostream>
#include <istream>
#include <memory>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Reading : qn::Message<Reading> {
    static constexpr const char* typeName = "sensors::Reading";
    void serialize(std::ostream& out) const override { out << value; }
    // Plain text in both directions, so the stream "42" gives value 42.
    void deserialize(std::istream& in) override { in >> value; }
    int value = 0;
};

struct Other : qn::Message<Other> {
    static constexpr const char* typeName = "sensors::Other";
    void serialize(std::ostream&) const override {}
    void deserialize(std::istream&) override {}
};

struct NullFactory : qn::MessageFactory {
    std::shared_ptr<qn::MessageBase> create() override { return nullptr; }
};

// Tells the test when it is destroyed, so the test sees who owns the factory.
struct TrackedFactory : qn::MessageFactory {
    explicit TrackedFactory(bool& destroyed) : destroyed_(destroyed) {}
    ~TrackedFactory() override { destroyed_ = true; }
    std::shared_ptr<qn::MessageBase> create() override { return std::make_shared<Reading>(); }
    bool& destroyed_;
};

TEST(MessageRegistry, DefaultRegistryIsOneObject) {
    EXPECT_NE(qn::MessageRegistry::defaultRegistry(), nullptr);
    EXPECT_EQ(qn::MessageRegistry::defaultRegistry(), qn::MessageRegistry::defaultRegistry());
}

TEST(MessageRegistry, BuildsAFreshMessageByNameThatDeserializeFills) {
    qn::MessageRegistry registry;
    registry.registerMessage<Reading>();
    registry.registerMessage<Other>();
    EXPECT_TRUE(registry.isRegistered("sensors::Reading"));
    // Names are matched exactly, letter case included.
    EXPECT_FALSE(registry.isRegistered("sensors::reading"));
    // Reading was registered first, so this order shows that the names come back sorted.
    EXPECT_EQ(registry.typeNames(),
              (std::vector<std::string>{"sensors::Other", "sensors::Reading"}));

    std::shared_ptr<qn::MessageBase> first = registry.createMessage("sensors::Reading");
    std::shared_ptr<qn::MessageBase> second = registry.createMessage("sensors::Reading");
    // Asserted, not just expected: the static_casts below are defined only if the object really is
    // a Reading.
    ASSERT_NE(dynamic_cast<Reading*>(first.get()), nullptr);
    EXPECT_NE(first, second);
    EXPECT_EQ(first->messageType(), "sensors::Reading");
    std::istringstream in("42");
    first->deserialize(in);
    EXPECT_EQ(static_cast<Reading&>(*first).value, 42);
    EXPECT_EQ(static_cast<Reading&>(*second).value, 0);
}

TEST(MessageRegistry, RefusesBadRegistrationsAndLeavesTheFactoryWithTheCaller) {
    qn::MessageRegistry registry;
    bool firstDestroyed = false;
    registry.registerMessage("sensors::Reading", std::make_unique<TrackedFactory>(firstDestroyed));

    bool secondDestroyed = false;
    std::unique_ptr<qn::MessageFactory> second = std::make_unique<TrackedFactory>(secondDestroyed);
    // std::move only casts. The pointer keeps its factory if the call throws before taking it,
    // which needs a parameter taken by reference; a by-value one would empty second at once.
    EXPECT_THROW_MSG(registry.registerMessage("sensors::Reading", std::move(second)),
                     std::runtime_error, "message type \"sensors::Reading\" is already registered");
    EXPECT_NE(second, nullptr);
    EXPECT_FALSE(secondDestroyed);
    EXPECT_FALSE(firstDestroyed);
    // The template form registers under typeName and so meets the same duplicate check.
    EXPECT_THROW_MSG(registry.registerMessage<Reading>(), std::runtime_error,
                     "message type \"sensors::Reading\" is already registered");

    // second still owns its factory here, so the empty name is the only reason to refuse.
    EXPECT_THROW_MSG(registry.registerMessage("", std::move(second)), std::invalid_argument,
                     "message type name is empty");
    EXPECT_NE(second, nullptr);
    EXPECT_THROW_MSG(registry.registerMessage("sensors::Null", nullptr), std::invalid_argument,
                     "message factory for \"sensors::Null\" is null");
    EXPECT_FALSE(registry.isRegistered("sensors::Null"));
}

TEST(MessageRegistry, UnknownNamesAndEmptyResultsAreNamed) {
    qn::MessageRegistry registry;
    EXPECT_THROW_MSG(registry.createMessage("sensors::Lidar"), std::out_of_range,
                     "message type \"sensors::Lidar\" is not registered");
    EXPECT_THROW_MSG(registry.factory("sensors::Lidar"), std::out_of_range,
                     "message type \"sensors::Lidar\" is not registered");
    // Registering does not try the factory out; the null shows up only when a message is asked
    // for.
    registry.registerMessage("sensors::Lidar", std::make_unique<NullFactory>());
    EXPECT_THROW_MSG(registry.createMessage("sensors::Lidar"), std::runtime_error,
                     "message factory for \"sensors::Lidar\" returned no message");
}

TEST(MessageRegistry, AHeldFactoryOutlivesUnregisteringAndTheNameIsFreeAgain) {
    qn::MessageRegistry registry;
    registry.unregisterMessage("sensors::Reading"); // not registered: nothing happens
    bool destroyed = false;
    registry.registerMessage("sensors::Reading", std::make_unique<TrackedFactory>(destroyed));
    // From here the factory has two owners, the registry and held; unregistering drops just the
    // first.
    std::shared_ptr<qn::MessageFactory> held = registry.factory("sensors::Reading");
    registry.unregisterMessage("sensors::Reading");
    EXPECT_FALSE(registry.isRegistered("sensors::Reading"));
    EXPECT_FALSE(destroyed);
    EXPECT_NE(held->create(), nullptr);
    // Drops the last owner, which runs the destructor that sets the flag.
    held.reset();
    EXPECT_TRUE(destroyed);

    registry.registerMessage<Reading>();
    EXPECT_NE(registry.createMessage("sensors::Reading"), nullptr);
}

// Receivers build messages on their own threads while the program may still register types.
TEST(MessageRegistryStress, CreatingWhileRegisteringNeverSeesAHalfMadeEntry) {
    qn::test::Watchdog watchdog("MessageRegistryStress");
    qn::MessageRegistry registry;
    registry.registerMessage<Reading>();
    std::atomic<bool> done{false};
    std::atomic<long> created{0};
    std::atomic<int> started{0};
    std::vector<std::thread> readers;
    for (int i = 0; i < 3; ++i) {
        readers.emplace_back([&] {
            started.fetch_add(1);
            while (!done.load()) {
                // Reading stays registered for the whole test, so this must not throw; an
                // exception leaving a thread function would end the program through
                // std::terminate.
                if (registry.createMessage("sensors::Reading")) {
                    created.fetch_add(1);
                }
                // The answer changes from moment to moment and is ignored; the call makes the
                // readers look up the very entry that is being added and removed.
                registry.isRegistered("sensors::Other");
            }
        });
    }
    // The registrations start only once every reader is in its loop, so they overlap the
    // creations whatever the scheduler does.
    while (started.load() < static_cast<int>(readers.size())) {
        std::this_thread::yield();
    }
    qn::test::StressDeadline deadline(std::chrono::milliseconds(300));
    long rounds = 0;
    for (; deadline.running() && rounds < 20000; ++rounds) {
        registry.registerMessage<Other>();
        // Needed in each round, because registering a name twice throws.
        registry.unregisterMessage("sensors::Other");
    }
    // Must come before the joins, or the readers would loop forever.
    done = true;
    for (auto& reader : readers) {
        reader.join();
    }
    std::cout << "stress: " << rounds << " registrations beside " << created.load() << " creations"
              << std::endl;
}

} // namespace
