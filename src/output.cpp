#include <qn/output.hpp>

namespace qn {

OutputBase::OutputBase() : Object(Type::Output) {}

OutputBase::~OutputBase() = default;

unsigned long OutputBase::subscribe(const Subscriber& subscriber) {
    unsigned long id;
    {
        std::lock_guard<std::mutex> lock(subscribersMutex);
        id = nextSubscriberId++;
        subscribers[id] = subscriber;
        count_.store(subscribers.size(), std::memory_order_relaxed);
    }
    subscriberAdded(id);
    return id;
}

void OutputBase::unsubscribe(unsigned long id) {
    {
        std::lock_guard<std::mutex> lock(subscribersMutex);
        subscribers.erase(id);
        count_.store(subscribers.size(), std::memory_order_relaxed);
    }
    subscriberRemoved(id);
}

void OutputBase::send(const std::shared_ptr<MessageBase>& message) {
    std::lock_guard<std::mutex> lock(subscribersMutex);
    for (const auto& entry : subscribers) {
        entry.second(message);
    }
}

void OutputBase::send(unsigned long id, const std::shared_ptr<MessageBase>& message) {
    std::lock_guard<std::mutex> lock(subscribersMutex);
    subscribers.at(id)(message);
}

std::size_t OutputBase::subscriberCount() const { return count_.load(std::memory_order_relaxed); }

sigslot::connection OutputBase::onSubscriberAdded(const std::function<void(unsigned long)>& f) {
    return subscriberAdded.connect(f);
}

sigslot::connection OutputBase::onSubscriberRemoved(const std::function<void(unsigned long)>& f) {
    return subscriberRemoved.connect(f);
}

} // namespace qn
