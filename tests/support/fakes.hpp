// Fake elements for tests and benchmarks: ports, methods, properties and nodes that report their
// destruction, an input that counts what it receives, a node of integer settings, and a log of
// a node's name signals.
#pragma once

#include <qn/input.hpp>
#include <qn/message.hpp>
#include <qn/method.hpp>
#include <qn/node.hpp>
#include <qn/output.hpp>
#include <qn/property.hpp>

#include <initializer_list>
#include <iosfwd>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace qn::test {

using Log = std::vector<std::string>;

/// The type every fake port and method names unless told otherwise.
inline const char* const kAnyType = "qn::MessageBase";

/// Appends `tag` to `log`, if there is one, when destroyed.
class DestructionTag {
public:
    explicit DestructionTag(Log* log = nullptr, std::string tag = {})
        : log_(log), tag_(std::move(tag)) {}
    DestructionTag(const DestructionTag&) = delete;
    DestructionTag& operator=(const DestructionTag&) = delete;
    ~DestructionTag() {
        if (log_ != nullptr) {
            log_->push_back(tag_);
        }
    }

private:
    Log* log_;
    std::string tag_;
};

/// A message of any type name.
struct FakeMessage : qn::MessageBase {
    explicit FakeMessage(std::string typeName = kAnyType) : type_(std::move(typeName)) {}
    std::string messageType() const override { return type_; }
    void serialize(std::ostream&) const override {}
    void deserialize(std::istream&) override {}
    std::string type_;
};

/// An output producing `type_`.
struct FakeOutput : qn::OutputBase {
    explicit FakeOutput(std::string typeName = kAnyType) : type_(std::move(typeName)) {}
    FakeOutput(Log* log, std::string tag) : type_(kAnyType), destruction_(log, std::move(tag)) {}
    std::string messageType() const override { return type_; }
    std::string type_;
    DestructionTag destruction_;
};

/// An input requiring `type_` that counts what it receives (in `tally_` too, when set, for a
/// count that must outlive the input).
struct FakeInput : qn::InputBase {
    explicit FakeInput(std::string typeName = kAnyType) : type_(std::move(typeName)) {}
    FakeInput(Log* log, std::string tag) : type_(kAnyType), destruction_(log, std::move(tag)) {}
    void receive(const std::shared_ptr<qn::MessageBase>& message) override {
        ++received_;
        last_ = message.get();
        if (tally_ != nullptr) {
            ++*tally_;
        }
    }
    std::string messageType() const override { return type_; }
    std::string description() const override { return {}; }
    void setDescription(const std::string&) override {}
    std::string displayName() const override { return {}; }
    void setDisplayName(const std::string&) override {}
    std::string type_;
    long received_ = 0;
    const qn::MessageBase* last_ = nullptr;
    int* tally_ = nullptr;
    DestructionTag destruction_;
};

/// A method returning its argument.
struct FakeMethod : qn::MethodBase {
    explicit FakeMethod(Log* log = nullptr, std::string tag = {})
        : destruction_(log, std::move(tag)) {}
    std::string argumentType() const override { return kAnyType; }
    std::string resultType() const override { return kAnyType; }
    std::shared_ptr<qn::MessageBase> call(const std::shared_ptr<qn::MessageBase>& a) override {
        return a;
    }
    DestructionTag destruction_;
};

/// An integer property that is always 0.
struct FakeProperty : qn::ValueProperty {
    explicit FakeProperty(Log* log = nullptr, std::string tag = {})
        : qn::ValueProperty(std::make_unique<qn::Value<int>>([] { return 0; }, nullptr)),
          destruction_(log, std::move(tag)) {}
    DestructionTag destruction_;
};

/// A plain node that reports its destruction (before its elements go).
struct FakeNode : qn::NodeBase {
    explicit FakeNode(Log* log = nullptr, std::string tag = {})
        : destruction_(log, std::move(tag)) {}
    DestructionTag destruction_;
};

/// A node with integer settings bound to its own variables.
struct Settings : qn::NodeBase {
    explicit Settings(std::initializer_list<const char*> names) {
        for (const char* name : names) {
            add(name);
        }
    }
    void add(const std::string& name) { addProperty(name, qn::bindProperty(values_[name])); }
    std::map<std::string, int> values_;
};

/// The names of the properties of `node`, in map order.
inline Log keys(const qn::NodeBase& node) {
    Log result;
    for (const auto& entry : node.properties()) {
        result.push_back(entry.first);
    }
    return result;
}

/// Adds `child` to `parent` under `name` and returns it.
template <typename T>
T* place(qn::NodeBase& parent, const std::string& name, std::unique_ptr<T> child) {
    T* raw = child.get();
    parent.addNode(name, std::move(child));
    return raw;
}

/// Records every emission of the fifteen name signals of a node as "signal:name".
struct SignalLog {
    explicit SignalLog(qn::NodeBase& node) {
        using Connect = sigslot::connection (qn::NodeBase::*)(const qn::NodeBase::NameSlot&);
        const std::pair<const char*, Connect> signals[] = {
            {"nodeAdded", &qn::NodeBase::onNodeAdded},
            {"nodeAboutToRemove", &qn::NodeBase::onNodeAboutToRemove},
            {"nodeRemoved", &qn::NodeBase::onNodeRemoved},
            {"propertyAdded", &qn::NodeBase::onPropertyAdded},
            {"propertyAboutToRemove", &qn::NodeBase::onPropertyAboutToRemove},
            {"propertyRemoved", &qn::NodeBase::onPropertyRemoved},
            {"inputAdded", &qn::NodeBase::onInputAdded},
            {"inputAboutToRemove", &qn::NodeBase::onInputAboutToRemove},
            {"inputRemoved", &qn::NodeBase::onInputRemoved},
            {"outputAdded", &qn::NodeBase::onOutputAdded},
            {"outputAboutToRemove", &qn::NodeBase::onOutputAboutToRemove},
            {"outputRemoved", &qn::NodeBase::onOutputRemoved},
            {"methodAdded", &qn::NodeBase::onMethodAdded},
            {"methodAboutToRemove", &qn::NodeBase::onMethodAboutToRemove},
            {"methodRemoved", &qn::NodeBase::onMethodRemoved},
        };
        for (const auto& [signal, connect] : signals) {
            const std::string prefix = std::string(signal) + ":";
            connections_.emplace_back((node.*connect)(
                [this, prefix](std::string name) { events_.push_back(prefix + name); }));
        }
    }
    Log events_;
    std::vector<sigslot::scoped_connection> connections_;
};

} // namespace qn::test
