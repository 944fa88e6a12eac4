// Random sequences of tree operations whose every added and removed signal may run a slot that
// changes properties and publications again, checked for links to destroyed properties after
// every step (and, under ASan, for any memory used after it was freed).
#include <qn/node.hpp>

#include "propertylink.hpp"
#include "stress.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <exception>
#include <functional>
#include <iterator>
#include <memory>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace {

constexpr int kMaxDepth = 3;   // nodes below the root
constexpr int kMaxReentry = 3; // slots running inside slots
constexpr unsigned kReactPercent = 30;

const char* const kPropertyNames[] = {"gain", "mode", "rate", "zoom", "cam_gain", "q.mode"};
const char* const kNodeNames[] = {"cam", "lens", "rig"};
const char* const kPrefixes[] = {"", "cam_", "q."};

// The texts of the refusals a slot may meet; anything else from the library is a failure.
bool isKnownRefusal(const std::string& text) {
    const auto has = [&text](const char* part) { return text.find(part) != std::string::npos; };
    return has("already exists") || has("not found") || has("would replace its own target") ||
           has("is being removed");
}

class World {
public:
    explicit World(unsigned seed) : random_(seed), root_(std::make_unique<qn::NodeBase>()) {
        watch(*root_);
    }
    ~World() {
        // Slots must not run while the tree is taken apart.
        tearingDown_ = true;
        root_.reset();
    }
    World(const World&) = delete;
    World& operator=(const World&) = delete;

    // One operation from outside any slot, then the check that no link outlived its target.
    void step() {
        trace_.clear();
        const unsigned kind = pick(8);
        try {
            if (kind == 7) {
                removeSomeNode();
            } else if (kind == 6) {
                addSomeNode();
            } else {
                act(kind);
            }
        } catch (const std::exception& e) {
            ++escaped_; // a slot's refusal that ended this operation
            EXPECT_TRUE(isKnownRefusal(e.what())) << e.what();
        }
        check();
    }

    // Every link in the tree forwards to a property some node still holds (or to the keeper);
    // reading each one goes all the way down its chain.
    void check() {
        std::set<const qn::PropertyBase*> held{&keeper_};
        std::vector<const qn::PropertyBase*> links;
        forEachNode(*root_, [&](qn::NodeBase& node) {
            for (const auto& [name, property] : node.properties()) {
                held.insert(property.get());
                if (dynamic_cast<const qn::PropertyLink*>(property.get()) != nullptr) {
                    links.push_back(property.get());
                }
            }
        });
        for (const qn::PropertyBase* link : links) {
            const auto* target = static_cast<const qn::PropertyLink*>(link)->target();
            ASSERT_EQ(held.count(target), 1u) << "a link forwards to a destroyed property after:\n"
                                              << trace_;
        }
        touchLinks();
        ++checks_;
    }

    // Reads every link of the tree down its chain, as any slot may: under ASan a link to a
    // destroyed property is reported here, while the signals run, not only between steps.
    void touchLinks() {
        forEachNode(*root_, [](qn::NodeBase& node) {
            for (const auto& entry : node.properties()) {
                if (dynamic_cast<const qn::PropertyLink*>(entry.second.get()) != nullptr) {
                    entry.second->value().getAsString();
                }
            }
        });
    }

    long operations_ = 0;
    long fromSlots_ = 0;
    long refused_ = 0;
    long checks_ = 0;
    long escaped_ = 0;
    long removalRefusals_ = 0; // what would have outlasted a removal under way

private:
    unsigned pick(unsigned n) { return static_cast<unsigned>(random_() % n); }

    template <typename Visit>
    void forEachNode(qn::NodeBase& node, Visit&& visit) {
        visit(node);
        for (const auto& entry : node.nodes()) {
            forEachNode(*entry.second, visit);
        }
    }

    std::vector<std::pair<qn::NodeBase*, int>> nodesWithDepth() {
        std::vector<std::pair<qn::NodeBase*, int>> all;
        std::function<void(qn::NodeBase&, int)> walk = [&](qn::NodeBase& node, int depth) {
            all.emplace_back(&node, depth);
            for (const auto& entry : node.nodes()) {
                walk(*entry.second, depth + 1);
            }
        };
        walk(*root_, 0);
        return all;
    }

    qn::NodeBase& someNode() {
        const auto all = nodesWithDepth();
        return *all[pick(static_cast<unsigned>(all.size()))].first;
    }

    // Connects a slot to every added and removed signal of `node`.
    void watch(qn::NodeBase& node) {
        using Connect = sigslot::connection (qn::NodeBase::*)(const qn::NodeBase::NameSlot&);
        for (Connect connect :
             {&qn::NodeBase::onNodeAdded, &qn::NodeBase::onNodeAboutToRemove,
              &qn::NodeBase::onNodeRemoved, &qn::NodeBase::onPropertyAdded,
              &qn::NodeBase::onPropertyAboutToRemove, &qn::NodeBase::onPropertyRemoved}) {
            (node.*connect)([this](const std::string&) { react(); });
        }
    }

    void react() {
        if (tearingDown_ || reentry_ >= kMaxReentry || pick(100) >= kReactPercent) {
            return;
        }
        touchLinks();
        ++reentry_;
        ++fromSlots_;
        // Slots change properties and publications, and add nodes; removing a node whose
        // signal may be running is not theirs to do. Some let a refusal escape into the
        // library's emission, as a slot that does not catch would.
        const unsigned kind = pick(7);
        const bool escape = pick(4) == 0;
        try {
            kind == 6 ? addSomeNode() : act(kind, escape);
        } catch (...) {
            --reentry_;
            throw;
        }
        --reentry_;
    }

    // An operation on properties or publications; what the library refuses is counted.
    void act(unsigned kind, bool escape = false) {
        ++operations_;
        qn::NodeBase& node = someNode();
        const std::string where = std::string(static_cast<std::size_t>(reentry_) * 2, ' ') + "\"" +
                                  node.objectPath() + "\" ";
        try {
            switch (kind) {
            case 0:
            case 1: {
                const char* name = kPropertyNames[pick(6)];
                trace_ += where + "addProperty " + name + "\n";
                node.addProperty(name, makeProperty());
                break;
            }
            case 2:
                if (!node.properties().empty()) {
                    auto it = node.properties().begin();
                    std::advance(it, pick(static_cast<unsigned>(node.properties().size())));
                    trace_ += where + "removeProperty " + it->first + "\n";
                    node.removeProperty(it->second.get());
                }
                break;
            case 3:
                publishSomething(node, where);
                break;
            case 4: {
                const std::string path = somePath(node);
                trace_ += where + "unpublish " + path + "\n";
                node.unpublishChildProperties(path);
                break;
            }
            default: {
                const char* name = kPropertyNames[pick(6)];
                trace_ += where + "createPropertyLink " + name + "\n";
                node.createPropertyLink(name, &keeper_);
                break;
            }
            }
        } catch (const std::runtime_error& e) {
            countRefusal(e.what());
            if (escape) {
                throw;
            }
        } catch (const std::logic_error& e) {
            countRefusal(e.what());
            if (escape) {
                throw;
            }
        }
    }

    void countRefusal(const std::string& text) {
        trace_ += "  refused: " + text + "\n";
        ++refused_;
        removalRefusals_ += text.find("is being removed") != std::string::npos ? 1 : 0;
        EXPECT_TRUE(isKnownRefusal(text)) << text;
    }

    // A dotted path to a node one or two levels below `node`, or a name that is none.
    std::string somePath(qn::NodeBase& node) {
        if (node.nodes().empty() || pick(5) == 0) {
            return kNodeNames[pick(3)];
        }
        auto it = node.nodes().begin();
        std::advance(it, pick(static_cast<unsigned>(node.nodes().size())));
        std::string path = it->first;
        qn::NodeBase& below = *it->second;
        if (!below.nodes().empty() && pick(2) == 0) {
            path += "." + below.nodes().begin()->first;
        }
        return path;
    }

    void publishSomething(qn::NodeBase& node, const std::string& where) {
        std::set<std::string> names;
        std::string listed;
        for (const char* name : kPropertyNames) {
            if (pick(3) == 0) {
                names.insert(name);
                listed += std::string(" ") + name;
            }
        }
        const std::string path = somePath(node);
        const char* prefix = kPrefixes[pick(3)];
        const bool exclude = pick(2) == 0;
        trace_ += where + "publish " + path + " as \"" + prefix + "\"" +
                  (exclude ? " except" : " only") + listed + "\n";
        node.publishChildProperties(path, prefix, names, exclude);
    }

    void addSomeNode() {
        ++operations_;
        auto all = nodesWithDepth();
        const auto [parent, depth] = all[pick(static_cast<unsigned>(all.size()))];
        if (depth >= kMaxDepth) {
            return;
        }
        auto child = std::make_unique<qn::NodeBase>();
        for (unsigned i = pick(3); i > 0; --i) {
            const char* name = kPropertyNames[pick(6)];
            if (child->properties().count(name) == 0) {
                child->addProperty(name, makeProperty());
            }
        }
        watch(*child);
        const char* name = kNodeNames[pick(3)];
        trace_ += std::string(static_cast<std::size_t>(reentry_) * 2, ' ') + "\"" +
                  parent->objectPath() + "\" addNode " + name + "\n";
        try {
            parent->addNode(name, std::move(child));
        } catch (const std::runtime_error& e) {
            countRefusal(e.what());
        }
    }

    void removeSomeNode() {
        ++operations_;
        auto all = nodesWithDepth();
        if (all.size() < 2) {
            return;
        }
        qn::NodeBase* node = all[1 + pick(static_cast<unsigned>(all.size() - 1))].first;
        trace_ += "removeNode \"" + node->objectPath() + "\"\n";
        try {
            static_cast<qn::NodeBase*>(node->parent())->removeNode(node);
        } catch (const std::runtime_error& e) {
            countRefusal(e.what());
        } catch (const std::logic_error& e) {
            countRefusal(e.what());
        }
    }

    std::unique_ptr<qn::PropertyBase> makeProperty() {
        auto datum = std::make_shared<int>(0);
        return qn::makeProperty<int>([datum] { return *datum; },
                                     [datum](const int& v) { *datum = v; });
    }

    std::mt19937 random_;
    int keeperDatum_ = 0;
    qn::ValueProperty keeper_{
        std::make_unique<qn::Value<int>>([this] { return keeperDatum_; }, nullptr)};
    std::unique_ptr<qn::NodeBase> root_;
    int reentry_ = 0;
    bool tearingDown_ = false;
    std::string trace_; // what the current step did, slots indented by their depth
};

TEST(NodeReentrancy, RandomTreeOperationsWithReentrantSlotsLeaveNoDanglingLink) {
    const qn::test::Watchdog watchdog("NodeReentrancy", std::chrono::seconds(120));
    constexpr unsigned kSeeds = 200;
    constexpr int kSteps = 300;
    long operations = 0, fromSlots = 0, refused = 0, checks = 0, escaped = 0, removals = 0;
    for (unsigned seed = 1; seed <= kSeeds; ++seed) {
        World world(seed);
        for (int i = 0; i < kSteps && !testing::Test::HasFatalFailure(); ++i) {
            world.step();
        }
        ASSERT_FALSE(testing::Test::HasFatalFailure()) << "seed " << seed;
        operations += world.operations_;
        fromSlots += world.fromSlots_;
        refused += world.refused_;
        checks += world.checks_;
        escaped += world.escaped_;
        removals += world.removalRefusals_;
    }
    EXPECT_GT(fromSlots, 0);
    EXPECT_GT(refused, 0);
    EXPECT_GT(escaped, 0);
    EXPECT_GT(removals, 0);
    std::printf("re-entrant publishing: %u seeds, %ld operations (%ld from slots, %ld refused, "
                "%ld of them as outlasting a removal, %ld escaping a slot), %ld checks without a "
                "dangling link\n",
                kSeeds, operations, fromSlots, refused, removals, escaped, checks);
}

} // namespace
