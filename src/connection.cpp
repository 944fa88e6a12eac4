#include <qn/connection.hpp>

#include <qn/input.hpp>
#include <qn/node.hpp>
#include <qn/output.hpp>

#include "rate_watch.hpp"

#include <stdexcept>
#include <utility>

namespace qn {

namespace {

void requireNotNull(const void* pointer, const char* what) {
    if (pointer == nullptr) {
        throw std::invalid_argument(std::string("connection failed: null ") + what);
    }
}

[[noreturn]] void throwMissing(const NodeBase* node, const char* kind, const std::string& name) {
    throw std::invalid_argument("node " + node->objectPath() + " has no " + kind + " \"" + name +
                                "\"");
}

// The lookups report a missing name, or a missing node on a dotted path, as std::out_of_range.
template <typename Lookup>
auto find(const NodeBase* node, const char* kind, const std::string& name, Lookup lookup) {
    try {
        return lookup(name);
    } catch (const std::out_of_range&) {
        throwMissing(node, kind, name);
    }
}

// Out of line, so that the delivery to an input without an expected rate keeps no frame.
[[gnu::noinline]] void receiveCounted(InputBase& input, detail::RateWatch& watch,
                                      const std::shared_ptr<MessageBase>& message) {
    input.receive(message);
    watch.tick(); // counted once taken in
}

} // namespace

Connection::Connection(OutputBase* output, InputBase* input) : output_(output), input_(input) {
    requireNotNull(output, "output");
    requireNotNull(input, "input");
    const std::string required = input->messageType();
    const std::string produced = output->messageType();
    // An input typed with the abstract base would accept anything; it is refused on purpose.
    if (required != produced || required == "qn::MessageBase") {
        throw std::invalid_argument("connection failed: type mismatch: " + output->objectPath() +
                                    " produces " + output->messageType() + ", " +
                                    input->objectPath() + " requires " + input->messageType());
    }
    subscriberId = output->subscribe(
        [input](const std::shared_ptr<MessageBase>& message) {
            // Without an expected rate: one test of a null pointer, then a jump to receive.
            if (detail::RateWatch* watch = input->rate_.load(std::memory_order_acquire)) {
                receiveCounted(*input, *watch, message);
                return;
            }
            input->receive(message);
        },
        input);
}

Connection::Connection(Connection&& other) noexcept
    : output_(std::exchange(other.output_, nullptr)), input_(std::exchange(other.input_, nullptr)),
      subscriberId(std::exchange(other.subscriberId, 0)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
    if (&other != this) {
        output_ = std::exchange(other.output_, nullptr);
        input_ = std::exchange(other.input_, nullptr);
        subscriberId = std::exchange(other.subscriberId, 0);
    }
    return *this;
}

void Connection::disconnect() {
    if (output_ != nullptr) {
        output_->unsubscribe(subscriberId);
    }
}

OutputBase* Connection::output() const { return output_; }

InputBase* Connection::input() const { return input_; }

ScopedConnection::ScopedConnection(Connection&& connection) noexcept
    : connection_(std::move(connection)) {}

ScopedConnection::ScopedConnection(ScopedConnection&& other) noexcept
    : connection_(std::move(other.connection_)) {}

ScopedConnection& ScopedConnection::operator=(ScopedConnection&& other) {
    if (&other != this) {
        // The subscription held so far would otherwise outlive every handle that could end it,
        // and keep calling an input its owner believes disconnected.
        connection_.disconnect();
        connection_ = std::move(other.connection_);
    }
    return *this;
}

ScopedConnection::~ScopedConnection() { connection_.disconnect(); }

void ScopedConnection::disconnect() { connection_.disconnect(); }

OutputBase* ScopedConnection::output() const { return connection_.output(); }

InputBase* ScopedConnection::input() const { return connection_.input(); }

Connection connect(OutputBase* output, InputBase* input) { return Connection(output, input); }

Connection connect(NodeBase* source, const std::string& outputName, NodeBase* target,
                   const std::string& inputName) {
    requireNotNull(source, "source node");
    requireNotNull(target, "target node");
    OutputBase* output = find(source, "output", outputName,
                              [source](const std::string& n) { return source->output(n); });
    InputBase* input = find(target, "input", inputName,
                            [target](const std::string& n) { return target->input(n); });
    return Connection(output, input);
}

} // namespace qn
