/*
 * Delivers messages to numbered subscribers and keeps, beside them, the inputs some of them belong
 * to. One mutex guards subscribers, inputs and observers, and it stays held while a message is
 * delivered. The signals for added and removed subscribers are raised after it is released, so
 * their slots may call back into the output.
 */
#include <qn/output.hpp>

#include <qn/trace.hpp>

namespace qn {

OutputBase::OutputBase() : Object(Type::Output) {}

OutputBase::~OutputBase() { detail::releasePortTrace(trace_); }

unsigned long OutputBase::subscribe(const Subscriber& subscriber) {
    return subscribe(subscriber, nullptr);
}

unsigned long OutputBase::subscribe(const Subscriber& subscriber, InputBase* input) {
    unsigned long id;
    {
        std::lock_guard<std::mutex> lock(subscribersMutex);
        id = nextSubscriberId++;
        subscribers[id] = subscriber;
        if (input != nullptr) {
            inputs_[id] = input;
        }
        // Stored under the lock but read without it by `subscriberCount`, which so never waits for
        // a delivery in progress.
        count_.store(subscribers.size(), std::memory_order_relaxed);
    }
    subscriberAdded(id);
    return id;
}

// An unknown id erases nothing, yet the removal is still signalled.
void OutputBase::unsubscribe(unsigned long id) {
    {
        std::lock_guard<std::mutex> lock(subscribersMutex);
        subscribers.erase(id);
        inputs_.erase(id);
        count_.store(subscribers.size(), std::memory_order_relaxed);
    }
    subscriberRemoved(id);
}

void OutputBase::send(const std::shared_ptr<MessageBase>& message) {
    // With tracing on, `sendTraced` takes over the whole delivery, so this returns before taking
    // the lock.
    if (TraceHooks::on()) {
        sendTraced(nullptr, message);
        return;
    }
    // Held across the calls: a subscriber or observer must not subscribe, unsubscribe or send on
    // this same output, as the mutex is not recursive. In return, `unsubscribe` on another thread
    // waits until this delivery has finished.
    std::lock_guard<std::mutex> lock(subscribersMutex);
    if (!observers_.empty()) {
        for (const auto& observer : observers_) {
            observer.second(message);
        }
    }
    for (const auto& entry : subscribers) {
        entry.second(message);
    }
}

void OutputBase::send(unsigned long id, const std::shared_ptr<MessageBase>& message) {
    if (TraceHooks::on()) {
        sendTraced(&id, message);
        return;
    }
    std::lock_guard<std::mutex> lock(subscribersMutex);
    // Looked up before the observers run: an unknown id throws `std::out_of_range` without any
    // observer having seen the message.
    const Subscriber& subscriber = subscribers.at(id);
    for (const auto& observer : observers_) {
        observer.second(message);
    }
    subscriber(message);
}

unsigned long OutputBase::addSendObserver(const SendObserver& observer) {
    std::lock_guard<std::mutex> lock(subscribersMutex);
    const unsigned long id = nextObserverId_++;
    observers_.emplace_back(id, observer);
    return id;
}

void OutputBase::removeSendObserver(unsigned long id) {
    std::lock_guard<std::mutex> lock(subscribersMutex);
    for (auto it = observers_.begin(); it != observers_.end(); ++it) {
        if (it->first == id) {
            observers_.erase(it);
            return;
        }
    }
}

std::size_t OutputBase::subscriberCount() const { return count_.load(std::memory_order_relaxed); }

// Gives one entry per subscriber, in the order of `subscribers`, with null for a subscriber that
// was added without an input.
std::vector<InputBase*> OutputBase::connectedInputs() const {
    std::lock_guard<std::mutex> lock(subscribersMutex);
    std::vector<InputBase*> result;
    result.reserve(subscribers.size());
    for (const auto& entry : subscribers) {
        const auto input = inputs_.find(entry.first);
        result.push_back(input == inputs_.end() ? nullptr : input->second);
    }
    return result;
}

std::string OutputBase::description() const { return {}; }

std::string OutputBase::displayName() const { return {}; }

sigslot::connection OutputBase::onSubscriberAdded(const std::function<void(unsigned long)>& f) {
    return subscriberAdded.connect(f);
}

sigslot::connection OutputBase::onSubscriberRemoved(const std::function<void(unsigned long)>& f) {
    return subscriberRemoved.connect(f);
}

} // namespace qn
