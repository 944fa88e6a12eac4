// Typed messages, ports and methods: the ready-made classes clients use instead of writing
// their own inputs, outputs and methods.
#pragma once

#include <qn/detail/bounded_queue.hpp>
#include <qn/detail/described.hpp>
#include <qn/export.hpp>
#include <qn/input.hpp>
#include <qn/message.hpp>
#include <qn/method.hpp>
#include <qn/output.hpp>
#include <qn/property.hpp>
#include <qn/queuepolicy.hpp>
#include <qn/serialization.hpp>
#include <qn/trace.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <utility>

/// @file
/// How a message type names itself, and the typed ports and methods built on that name.
///
/// A message type names itself exactly once, with a static member in its own class:
/// @code
/// namespace vision {
/// struct Frame : qn::Message<Frame> {
///     static constexpr const char* typeName = "vision::Frame";
///     template <class Fields>
///     void fields(Fields& f) { f(width, height); } // only if it leaves the process
///     int width = 0, height = 0;
/// };
/// }
/// @endcode
/// `qn::Message<Frame>` implements `messageType()` from `typeName`, and `qn::Output<Frame>`,
/// `qn::Input<Frame>`, `qn::QueuedInput<Frame>` and `qn::Method<Frame, R>` report the same name,
/// so connections compare like with like. `qn::MessageBase` itself is named "qn::MessageBase".
/// A message type derived from another one goes through `qn::Message<Type, BaseMessage>` and
/// declares its own `typeName`. A class that writes `messageType()` by hand must return its
/// `typeName` from it; nothing can check that.

namespace qn {

namespace detail {

template <class M, class = void>
struct HasTypeName : std::false_type {};
template <class M>
struct HasTypeName<M, std::void_t<decltype(M::typeName)>>
    : std::is_convertible<decltype(M::typeName), const char*> {};

template <class M, class = void>
struct MessageLayer {
    using Self = M;
    using Parent = MessageBase;
};
template <class M>
struct MessageLayer<M, std::void_t<typename M::MessageSelf, typename M::MessageParent>> {
    using Self = typename M::MessageSelf;
    using Parent = typename M::MessageParent;
};

} // namespace detail

/// The name of message type `M` as ports and methods report it: `M::typeName`, or
/// "qn::MessageBase" for the abstract base.
///
/// Fails to compile, with a message saying what to write, when `M` is not derived from
/// `qn::MessageBase`, declares no `typeName`, or is derived from a `qn::Message` layer of
/// another type (it would report its base's name).
template <class M>
constexpr const char* messageTypeName() {
    static_assert(std::is_base_of_v<MessageBase, M>,
                  "qn: a message type must be derived from qn::MessageBase");
    static_assert(std::is_same_v<std::remove_cv_t<M>, MessageBase> || detail::HasTypeName<M>::value,
                  "qn: a message type must name itself: add "
                  "`static constexpr const char* typeName = \"ns::Type\";` to the class");
    // The checks above have reported the fault; the guards below only keep the compiler from
    // piling further errors on it.
    if constexpr (std::is_same_v<std::remove_cv_t<M>, MessageBase>) {
        return "qn::MessageBase";
    } else if constexpr (!std::is_base_of_v<MessageBase, M> || !detail::HasTypeName<M>::value) {
        return "";
    } else {
        using Layer = detail::MessageLayer<M>;
        static_assert(std::is_same_v<typename Layer::Self, std::remove_cv_t<M>>,
                      "qn: this message type is derived from another message type and would report "
                      "that type's name; derive it through qn::Message<Type, BaseMessage> and give "
                      "it its own typeName");
        if constexpr (!std::is_same_v<typename Layer::Parent, MessageBase>) {
            static_assert(std::string_view(M::typeName) !=
                              std::string_view(messageTypeName<typename Layer::Parent>()),
                          "qn: this message type inherits typeName from its base message type; "
                          "declare its own");
        }
        return M::typeName;
    }
}

/// Base of a concrete message type `Derived`, implementing `messageType()` from
/// `Derived::typeName`, and `serialize` and `deserialize` from the fields `Derived` lists.
///
/// `Base` is `qn::MessageBase` or another message type (itself derived through `qn::Message`);
/// its constructors are inherited. The library never calls `serialize` or `deserialize`; a
/// message that stays in the process needs neither, and one sent elsewhere lists its fields in
/// a `fields` template (see `qn/serialization.hpp`) or overrides both with a form of its own.
/// With fields, `serialize` writes those of the base message first, then its own, and
/// `deserialize` reads them into a new message that replaces this one only once all is read
/// (the message needs a default constructor and a move assignment then); what
/// `qn::FieldReader` throws leaves this message unchanged. A message type with no fields
/// anywhere throws `std::logic_error` from both ("message type <name> declares no fields: ...").
template <class Derived, class Base = MessageBase>
class QN_API Message : public Base {
public:
    static_assert(std::is_base_of_v<MessageBase, Base>,
                  "qn: the base of a message type must be qn::MessageBase or a message type");

    /// The message type this layer names; read by the checks of `qn::messageTypeName`.
    using MessageSelf = Derived;
    /// The message type this layer derives from; read by the same checks.
    using MessageParent = Base;

    using Base::Base;

    /// `Derived::typeName`.
    std::string messageType() const override { return messageTypeName<Derived>(); }

    /// The fields of the base message, then those of `Derived`, in the form of `FieldWriter`.
    void serialize(std::ostream& out) const override {
        if constexpr (!std::is_same_v<Base, MessageBase>) {
            Base::serialize(out);
        }
        if constexpr (detail::DeclaresFields<Derived>::value) {
            FieldWriter writer(out, messageTypeName<Derived>());
            // Writing changes nothing: one `fields` template serves both directions.
            const_cast<Derived&>(static_cast<const Derived&>(*this)).fields(writer);
        } else if constexpr (std::is_same_v<Base, MessageBase>) {
            detail::throwNoFields(messageTypeName<Derived>());
        }
    }
    /// Reads what `serialize` wrote; this message changes only when all of it has been read.
    void deserialize(std::istream& in) override {
        if constexpr (detail::DeclaresFields<Derived>::value) {
            Derived read;
            if constexpr (!std::is_same_v<Base, MessageBase>) {
                read.Base::deserialize(in);
            }
            FieldReader reader(in, messageTypeName<Derived>());
            read.fields(reader);
            static_cast<Derived&>(*this) = std::move(read);
        } else if constexpr (!std::is_same_v<Base, MessageBase>) {
            Base::deserialize(in);
        } else {
            detail::throwNoFields(messageTypeName<Derived>());
        }
    }
};

namespace detail {

[[noreturn]] inline void throwEmptyMessage(const Object& element, const char* required) {
    throw std::invalid_argument("empty message: " + element.objectPath() + " requires " + required);
}

[[noreturn]] inline void throwMessageMismatch(const Object& element, const char* required,
                                              const MessageBase& received) {
    throw std::invalid_argument("message type mismatch: " + element.objectPath() + " requires " +
                                required + ", received " + received.messageType());
}

// A static downcast from the base is ill-formed when M has it as a virtual base.
template <class M, class = void>
struct CanDowncast : std::false_type {};
template <class M>
struct CanDowncast<M,
                   std::void_t<decltype(static_cast<const M*>(std::declval<const MessageBase*>()))>>
    : std::true_type {};

// Turns a message received through the abstract interfaces into the type `element` requires,
// after checking its dynamic type: a static cast of a foreign message would hand the receiver
// an object of the wrong type. Never null.
template <class M>
const M& checkedReference(const Object& element, const std::shared_ptr<MessageBase>& message) {
    if (!message) {
        throwEmptyMessage(element, messageTypeName<M>());
    }
    if constexpr (std::is_same_v<M, MessageBase>) {
        return *message;
    } else {
        // The exact type is the common case and typeid settles it at a fraction of the cost of a
        // dynamic_cast (the same type_info object, compared by address first); derived messages
        // take the general road.
        if constexpr (CanDowncast<M>::value) {
            const MessageBase& received = *message; // typeid of a plain reference: no side effect
            if (typeid(received) == typeid(M)) {
                return static_cast<const M&>(received);
            }
        }
        const M* typed = dynamic_cast<const M*>(message.get());
        if (typed == nullptr) {
            throwMessageMismatch(element, messageTypeName<M>(), *message);
        }
        return *typed;
    }
}

// The same as a pointer sharing the message's ownership.
template <class M>
std::shared_ptr<const M> checkedMessage(const Object& element,
                                        const std::shared_ptr<MessageBase>& message) {
    const M* typed = &checkedReference<M>(element, message);
    return std::shared_ptr<const M>(message, typed);
}

// Whether `F` is a handler taking `const M&`. It is asked only of callables that do not take the
// shared pointer, so a generic lambda stays a shared-pointer handler, as it always was.
template <class F, class M>
inline constexpr bool isReferenceHandler =
    std::conjunction_v<std::negation<std::is_invocable<F&, const std::shared_ptr<const M>&>>,
                       std::is_invocable<F&, const M&>>;

} // namespace detail

/// An output producing messages of type `M`.
///
/// Delivery, subscription and their thread rules are those of `qn::OutputBase`. The description
/// and display name are plain data, set while the node is built, and not locked.
template <class M>
class QN_API Output : public detail::Described<OutputBase> {
public:
    /// The message type of this output.
    using MessageType = M;

    /// An output with the given description and display name.
    explicit Output(std::string description = {}, std::string displayName = {})
        : detail::Described<OutputBase>(std::move(description), std::move(displayName)) {
        static_cast<void>(messageTypeName<M>()); // the naming checks, wherever a port is made
    }

    /// `qn::messageTypeName<M>()`.
    std::string messageType() const override { return messageTypeName<M>(); }

    using OutputBase::send;
    /// Sends a message of type `M` (or of a type derived from it) to every subscriber, as the
    /// untyped `send` does.
    template <class T, class = std::enable_if_t<std::is_base_of_v<M, T>>>
    void send(std::shared_ptr<T> message) {
        OutputBase::send(std::shared_ptr<MessageBase>(std::move(message)));
    }
};

namespace detail {

/// What the typed inputs share: the message type from `M`, and a description and display name
/// kept as plain data.
template <class M>
class TypedInputBase : public Described<InputBase> {
public:
    /// The message type of this input.
    using MessageType = M;

    /// `qn::messageTypeName<M>()`.
    std::string messageType() const override { return messageTypeName<M>(); }

protected:
    TypedInputBase(std::string description, std::string displayName)
        : Described<InputBase>(std::move(description), std::move(displayName)) {
        static_cast<void>(messageTypeName<M>());
    }
};

} // namespace detail

/// An input taking messages of type `M` and handing each at once to its handler, on the sending
/// thread and under the sending output's lock (so the handler must not subscribe to, unsubscribe
/// from or send on that output).
///
/// The handler takes the message either as a `std::shared_ptr<const M>`, to keep it beyond the
/// call, or as a `const M&`, valid during the call only, which spares a reference-count round
/// trip per input: the cheaper choice when one output feeds many inputs that only read.
/// @code
/// qn::Input<Frame> shown([this](const Frame& f) { draw(f); });
/// qn::Input<Frame> kept([this](const std::shared_ptr<const Frame>& f) { last_ = f; });
/// @endcode
/// A generic lambda (`const auto&`) receives the shared pointer.
template <class M>
class QN_API Input : public detail::TypedInputBase<M> {
public:
    /// Called with each message received, sharing its ownership.
    using Handler = std::function<void(const std::shared_ptr<const M>&)>;
    /// Called with each message received, by reference, valid during the call.
    using ReferenceHandler = std::function<void(const M&)>;

    /// An input calling `handler` with the shared message, with the given description and
    /// display name.
    explicit Input(Handler handler = {}, std::string description = {}, std::string displayName = {})
        : detail::TypedInputBase<M>(std::move(description), std::move(displayName)),
          handler_(std::move(handler)) {}
    /// An input calling `handler` (taking `const M&`) with the message by reference.
    template <class F, std::enable_if_t<detail::isReferenceHandler<std::decay_t<F>, M>, int> = 0>
    explicit Input(F&& handler, std::string description = {}, std::string displayName = {})
        : detail::TypedInputBase<M>(std::move(description), std::move(displayName)),
          referenceHandler_(std::forward<F>(handler)) {}

    /// Replaces the handler by one taking the shared message. Not locked: call it while no
    /// message can arrive.
    void setHandler(Handler handler) {
        referenceHandler_ = nullptr;
        handler_ = std::move(handler);
    }
    /// Replaces the handler by one taking `const M&`. Not locked, like the other.
    template <class F, std::enable_if_t<detail::isReferenceHandler<std::decay_t<F>, M>, int> = 0>
    void setHandler(F&& handler) {
        handler_ = nullptr;
        referenceHandler_ = std::forward<F>(handler);
    }

    /// Checks the message and calls the handler with it.
    ///
    /// Throws `std::invalid_argument` for an empty message ("empty message: <path> requires
    /// <type>") and for one that is not an `M` ("message type mismatch: <path> requires <type>,
    /// received <its messageType()>"); the handler is not called then. Without a handler it
    /// throws `std::bad_function_call`. Exceptions from the handler pass through to the sender.
    void receive(const std::shared_ptr<MessageBase>& message) override {
        if (referenceHandler_) {
            referenceHandler_(detail::checkedReference<M>(*this, message));
        } else {
            handler_(detail::checkedMessage<M>(*this, message));
        }
    }

private:
    Handler handler_;
    ReferenceHandler referenceHandler_;
};

/// An input that queues messages of type `M` for a thread of its node.
///
/// `receive` (on the sending threads) checks the message as `qn::Input` does, then appends it;
/// when the queue already holds `capacity()` messages the policy decides (`qn::QueuePolicy`: by
/// default the oldest is dropped), and every drop is counted and reported to the drop handler.
/// `pop` takes the oldest message, waiting up to a timeout. Every operation may be called from
/// any thread, except the description and display name, which are plain data like `qn::Output`'s.
/// The capacity and the policy are usually set while the node is built, or through their
/// properties (`makeCapacityProperty`, `makePolicyProperty`) before it starts.
///
/// `QueuePolicy::Block` makes `receive` wait for room while the sender holds its output's lock:
/// every other subscriber of that output waits as well, up to the block timeout.
///
/// To stop a worker thread that waits in `pop`, call `close()`: waiting pops wake, and from then
/// on `pop` returns what is still queued, then empty pointers at once, until `open()`.
template <class M>
class QN_API QueuedInput : public detail::TypedInputBase<M>, public QueuedPort {
public:
    /// An open, empty queue holding at most `capacity` messages.
    /// Throws `std::invalid_argument` ("queued input capacity must be at least 1") for 0.
    explicit QueuedInput(std::size_t capacity, std::string description = {},
                         std::string displayName = {})
        : detail::TypedInputBase<M>(std::move(description), std::move(displayName)),
          queue_(checkedCapacity(capacity)) {}

    /// Checks the message and queues it, dropping the oldest one if the queue is full; wakes one
    /// waiting `pop`. Throws as `qn::Input::receive` does, queueing nothing then. A closed queue
    /// still takes messages.
    void receive(const std::shared_ptr<MessageBase>& message) override {
        Queued item{detail::checkedMessage<M>(*this, message), {}};
        if (detail::tracingOn()) {
            item.hop = detail::queuedHop();
        }
        queue_.push(std::move(item));
    }

    /// Takes the oldest queued message, waiting up to `timeout` for one while the queue is open.
    /// Returns an empty pointer when the time runs out, or at once when the queue is closed and
    /// empty. A zero or negative timeout does not wait; a century or more waits without limit.
    /// While tracing is on, the calling thread handles the message it returns until its next
    /// `pop` (what it sends meanwhile continues the message's trace, see `qn/trace.hpp`).
    template <class Rep, class Period>
    std::shared_ptr<const M> pop(const std::chrono::duration<Rep, Period>& timeout) {
        detail::traceHandled(); // the thread's handling of its last message ends here
        std::optional<Queued> item = queue_.pop(timeout);
        if (!item) {
            return nullptr;
        }
        if (detail::tracingOn() && item->message) {
            detail::traceDequeued(*this, *item->message, item->hop);
        }
        return std::move(item->message);
    }

    /// Wakes every waiting `pop` and makes later ones return without waiting. Every pop
    /// waiting when it is called returns, even when `open()` follows at once.
    void close() { queue_.close(); }
    /// Lets `pop` wait again (a queue is open when made).
    void open() { queue_.open(); }
    /// Whether `close()` was called after the last `open()`.
    bool isClosed() const { return queue_.isClosed(); }

    /// Discards every queued message (not counted as dropped).
    void clear() { queue_.clear(); }

    /// The number of queued messages.
    std::size_t size() const override { return queue_.size(); }
    /// The most messages the queue holds.
    std::size_t capacity() const override { return queue_.capacity(); }
    /// How many messages the policy dropped, since construction.
    unsigned long droppedCount() const override { return queue_.droppedCount(); }
    /// Every counter, read at one instant.
    QueueCounters counters() const { return queue_.counters(); }

    /// Replaces the capacity; messages beyond a smaller one are dropped, oldest first. Throws
    /// `std::invalid_argument` ("queued input capacity must be at least 1") for 0.
    void setCapacity(std::size_t capacity) { queue_.setCapacity(checkedCapacity(capacity)); }
    /// What a message that does not fit makes the queue do.
    QueuePolicy policy() const { return queue_.overflow(); }
    /// Replaces the policy. Throws `std::invalid_argument` ("queue policy N is not one of
    /// qn::QueuePolicy") for a value outside the enumeration.
    void setPolicy(QueuePolicy policy) {
        if (policy != QueuePolicy::DropOldest && policy != QueuePolicy::DropNewest &&
            policy != QueuePolicy::Block && policy != QueuePolicy::KeepLatest) {
            throw std::invalid_argument("queue policy " + std::to_string(static_cast<int>(policy)) +
                                        " is not one of qn::QueuePolicy");
        }
        queue_.setOverflow(policy);
    }
    /// How long a sender waits for room under `QueuePolicy::Block` (100 ms unless set).
    std::chrono::steady_clock::duration blockTimeout() const { return queue_.blockTimeout(); }
    /// Replaces the block timeout; zero or negative drops at once, as `DropNewest` does.
    template <class Rep, class Period>
    void setBlockTimeout(const std::chrono::duration<Rep, Period>& timeout) {
        queue_.setBlockTimeout(
            std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout));
    }
    /// How long `pop` spins before it blocks (zero unless set: it never spins).
    std::chrono::steady_clock::duration spinBeforeWait() const { return queue_.spin(); }
    /// Lets `pop` spin up to `spin` before it blocks: it watches the queue without sleeping, so
    /// a message arriving meanwhile is taken without waking a sleeping thread (which costs tens
    /// of microseconds), at the price of a processor kept busy for up to `spin` per wait. For a
    /// worker whose messages come closer together than that. Zero or negative: no spin.
    template <class Rep, class Period>
    void setSpinBeforeWait(const std::chrono::duration<Rep, Period>& spin) {
        using Duration = std::chrono::steady_clock::duration;
        // A spin beyond what the clock's duration holds is a spin without end, not an overflow.
        const bool endless =
            std::chrono::duration<double>(spin) >= std::chrono::duration<double>(Duration::max());
        queue_.setSpin(endless ? Duration::max() : std::chrono::duration_cast<Duration>(spin));
    }

    /// Calls `handler` after every drop, with the number dropped so far, on the thread whose
    /// message made the drop (a sender, under its output's lock: keep it short, and send
    /// nothing on that output). Empty removes it.
    void setDropHandler(std::function<void(unsigned long dropped)> handler) {
        queue_.setDropHandler(std::move(handler));
    }

    /// A property of type `std::size_t` reading and setting the capacity (a text of 0 is refused
    /// as `setCapacity` refuses 0), for the node that holds this input to add.
    std::unique_ptr<PropertyBase> makeCapacityProperty(std::string description = {}) {
        return makeProperty<std::size_t>([this] { return capacity(); },
                                         [this](const std::size_t& c) { setCapacity(c); },
                                         std::move(description));
    }
    /// An enumeration property reading and setting the policy, by the names "drop-oldest",
    /// "drop-newest", "block" and "keep-latest".
    std::unique_ptr<PropertyBase> makePolicyProperty(std::string description = {}) {
        return std::make_unique<ValueProperty>(
            std::make_unique<EnumValue>(
                [this] { return static_cast<int>(policy()); },
                [this](const int& p) { setPolicy(static_cast<QueuePolicy>(p)); },
                std::map<int, std::string>{
                    {static_cast<int>(QueuePolicy::DropOldest), "drop-oldest"},
                    {static_cast<int>(QueuePolicy::DropNewest), "drop-newest"},
                    {static_cast<int>(QueuePolicy::Block), "block"},
                    {static_cast<int>(QueuePolicy::KeepLatest), "keep-latest"}}),
            std::move(description));
    }

private:
    static std::size_t checkedCapacity(std::size_t capacity) {
        if (capacity == 0) {
            throw std::invalid_argument("queued input capacity must be at least 1");
        }
        return capacity;
    }

    // A message with what tracing keeps of its hop (nothing while tracing is off).
    struct Queued {
        std::shared_ptr<const M> message;
        detail::TraceHop hop;
    };
    detail::BoundedQueue<Queued> queue_;
};

/// A method taking a message of type `Arg` and returning one of type `Result`, run by a
/// function on the calling thread.
template <class Arg, class Result>
class QN_API Method : public detail::Described<MethodBase> {
public:
    /// The argument type of this method.
    using ArgumentType = Arg;
    /// The result type of this method.
    using ResultType = Result;
    /// The function run by `call`; it may return an empty pointer.
    using Function = std::function<std::shared_ptr<Result>(const std::shared_ptr<const Arg>&)>;

    /// A method running `function`, with the given description and display name.
    explicit Method(Function function = {}, std::string description = {},
                    std::string displayName = {})
        : detail::Described<MethodBase>(std::move(description), std::move(displayName)),
          function_(std::move(function)) {
        static_cast<void>(messageTypeName<Arg>());
        static_cast<void>(messageTypeName<Result>());
    }

    /// Replaces the function. Not locked: call it while nobody calls the method.
    void setFunction(Function function) { function_ = std::move(function); }

    /// `qn::messageTypeName<Arg>()`.
    std::string argumentType() const override { return messageTypeName<Arg>(); }
    /// `qn::messageTypeName<Result>()`.
    std::string resultType() const override { return messageTypeName<Result>(); }

    /// Checks the argument as `qn::Input::receive` does (same `std::invalid_argument` texts),
    /// then runs the function and returns its result. Without a function it throws
    /// `std::bad_function_call`; exceptions from the function pass through.
    std::shared_ptr<MessageBase> call(const std::shared_ptr<MessageBase>& argument) override {
        return function_(detail::checkedMessage<Arg>(*this, argument));
    }

    /// Runs the function with an argument already known to be an `Arg`. Throws
    /// `std::invalid_argument` for an empty one, as the untyped `call` does.
    template <class T, class = std::enable_if_t<std::is_base_of_v<Arg, T>>>
    std::shared_ptr<Result> call(std::shared_ptr<T> argument) {
        if (!argument) {
            detail::throwEmptyMessage(*this, messageTypeName<Arg>());
        }
        return function_(std::shared_ptr<const Arg>(std::move(argument)));
    }

private:
    Function function_;
};

} // namespace qn
