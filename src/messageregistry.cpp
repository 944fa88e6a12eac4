/*
 * Maps message type names to factories and builds messages by name. Lookups share one mutex, while
 * registration and removal take it exclusively. Factories are held by shared_ptr, so createMessage
 * finds one under the lock and runs it after the lock is released; a type unregistered meanwhile
 * keeps its factory alive until that call ends.
 */
#include <qn/messageregistry.hpp>

#include <mutex>
#include <stdexcept>
#include <utility>

namespace qn {

namespace {

std::string quoted(const std::string& name) { return "\"" + name + "\""; }

} // namespace

MessageFactory::~MessageFactory() = default;

std::string MessageFactory::fieldLayout() const { return {}; }

MessageRegistry::MessageRegistry() = default;
MessageRegistry::~MessageRegistry() = default;

MessageRegistry* MessageRegistry::defaultRegistry() {
    // Never destroyed, like the node registry: receivers on other threads may still build
    // messages while static objects are being destroyed.
    static MessageRegistry* registry = new MessageRegistry;
    return registry;
}

void MessageRegistry::registerMessage(const std::string& typeName,
                                      std::unique_ptr<MessageFactory>&& factory) {
    if (typeName.empty()) {
        throw std::invalid_argument("message type name is empty");
    }
    if (!factory) {
        throw std::invalid_argument("message factory for " + quoted(typeName) + " is null");
    }
    // The duplicate check and the insertion share one exclusive lock, so of two threads
    // registering the same name only one succeeds.
    std::unique_lock<std::shared_mutex> lock(mutex_);
    if (factories_.count(typeName) != 0) {
        throw std::runtime_error("message type " + quoted(typeName) + " is already registered");
    }
    // The factory is moved from only here: after any of the throws above, the caller still owns
    // it.
    factories_.emplace(typeName, std::shared_ptr<MessageFactory>(std::move(factory)));
}

// An unknown name is ignored without an error.
void MessageRegistry::unregisterMessage(const std::string& typeName) {
    std::shared_ptr<MessageFactory> removed; // destroyed after the lock
    std::unique_lock<std::shared_mutex> lock(mutex_);
    const auto it = factories_.find(typeName);
    if (it != factories_.end()) {
        removed = std::move(it->second);
        factories_.erase(it);
    }
}

bool MessageRegistry::isRegistered(const std::string& typeName) const {
    std::shared_lock<std::shared_mutex> lock(mutex_);
    return factories_.count(typeName) != 0;
}

std::vector<std::string> MessageRegistry::typeNames() const {
    std::shared_lock<std::shared_mutex> lock(mutex_);
    std::vector<std::string> names;
    names.reserve(factories_.size());
    for (const auto& entry : factories_) {
        names.push_back(entry.first);
    }
    return names;
}

std::shared_ptr<MessageFactory> MessageRegistry::factory(const std::string& typeName) const {
    std::shared_lock<std::shared_mutex> lock(mutex_);
    const auto it = factories_.find(typeName);
    if (it == factories_.end()) {
        throw std::out_of_range("message type " + quoted(typeName) + " is not registered");
    }
    return it->second;
}

std::shared_ptr<MessageBase> MessageRegistry::createMessage(const std::string& typeName) const {
    // The temporary shared_ptr lasts until the end of this statement and keeps the factory alive
    // through create(). No lock is held by then, so a factory may itself call the registry.
    std::shared_ptr<MessageBase> message = factory(typeName)->create();
    if (!message) {
        throw std::runtime_error("message factory for " + quoted(typeName) +
                                 " returned no message");
    }
    return message;
}

} // namespace qn
