// The typed outputs, inputs and methods: ports and methods of one message type each.
#pragma once
#define QN_TYPED_PORTS_HPP_

#include <qn/detail/described.hpp>
#include <qn/export.hpp>
#include <qn/input.hpp>
#include <qn/message.hpp>
#include <qn/method.hpp>
#include <qn/object.hpp>
#include <qn/output.hpp>
#include <qn/typed_message.hpp>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <typeinfo>
#include <utility>

/// @file
/// `qn::Output<M>`, `qn::Input<M>` and `qn::Method<Arg, Result>`: they report the names of their
/// message types (see `qn/typed_message.hpp`) and check each message they are handed.

namespace qn {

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
