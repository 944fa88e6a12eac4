// How a message type names itself: `qn::messageTypeName` and the `qn::Message` base.
#pragma once

#include <qn/export.hpp>
#include <qn/message.hpp>
#include <qn/serialization.hpp>

#include <istream>
#include <ostream>
#include <string>
#include <string_view>
#include <type_traits>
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

} // namespace qn
