// Typed values reached through getter and setter functions, their text form and type names.
#pragma once

#include <qn/constraint.hpp>
#include <qn/export.hpp>
#include <qn/object.hpp>
#include <qn/signal.hpp>
#include <qn/utility.hpp>

#include <chrono>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <utility>

namespace qn {

/// The type as C++ spells it ("unsigned long", "std::vector<int, std::allocator<int> >"), or
/// the compiler's own name for it if it cannot be spelled.
QN_API std::string demangledTypeName(const std::type_info& type);

/// The name a value of type `T` reports as its type when the tree is described and in the
/// explaining help: "string" for `std::string`, the type as C++ spells it otherwise ("int",
/// "double", "unsigned long"). Specialise it beside the conversions of a type of your own:
/// @code
/// template <> struct qn::ValueTypeName<Speed> { static std::string name() { return "speed"; } };
/// @endcode
template <typename T>
struct ValueTypeName {
    /// The type as C++ spells it.
    static std::string name() { return demangledTypeName(typeid(T)); }
};

/// "string".
template <>
struct ValueTypeName<std::string> {
    /// "string".
    static std::string name() { return "string"; }
};

/// "duration", for every `std::chrono::duration`.
template <typename Rep, typename Period>
struct ValueTypeName<std::chrono::duration<Rep, Period>> {
    /// "duration".
    static std::string name() { return "duration"; }
};

/// The untyped face of a value: its datum as text and its two change signals.
///
/// A value stores no datum: it reaches it through the functions its builder supplies. Nothing
/// locks; the signals may be connected to and emitted from any thread. Releasing a connection
/// (a `sigslot::scoped_connection` going out of scope included) does not wait for a call of its
/// slot already running on the emitting thread: a slot connected from another thread holds what
/// it uses by value or `std::shared_ptr`, or the emitting threads are stopped first (see
/// `sigslot::scoped_connection`).
class QN_API ValueBase {
public:
    virtual ~ValueBase();

    /// The current datum as text.
    virtual std::string getAsString() const = 0;
    /// Interprets `text` and sets the datum from it. What a bad text does depends on the value
    /// type: `Value<T>` throws `std::invalid_argument` and leaves the datum unchanged.
    virtual void setFromString(const std::string& text) = 0;

    /// Connects `f` to the about-to-change signal; releasing the connection is the caller's.
    virtual sigslot::connection onValueAboutToChange(const std::function<void()>& f) = 0;
    /// Calls every function connected to the about-to-change signal.
    virtual void notifyAboutToChange() = 0;
    /// Connects `f` to the changed signal.
    virtual sigslot::connection onValueChanged(const std::function<void()>& f) = 0;
    /// Calls every function connected to the changed signal.
    virtual void notifyChanged() = 0;

    /// The name of the datum's type for people ("int", "string", "enum"); empty unless the
    /// value class names one, as `Value<T>` does through `qn::ValueTypeName<T>`.
    virtual std::string typeName() const;
    /// What `setFromString(text)` would refuse in `text`, without setting anything: a text that
    /// does not convert, a name that is not among the choices, a value outside the constraints.
    /// Empty when the text would be taken, and for value classes that cannot tell.
    virtual std::string checkText(const std::string& text) const;
    /// The constraints the value enforces, or null when it has none.
    virtual const Constraints* constraints() const;
};

/// A value of type `T`, read through `getter` and written through `setter`.
///
/// The text form goes through `qn::toString<T>` and `qn::fromString<T>`. `set` does not emit the
/// signals: the owner of the datum announces its changes with `notifyAboutToChange` and
/// `notifyChanged`.
template <typename T>
class QN_API Value : public ValueBase {
    static_assert(detail::NoTextConversion<T>::checked);

public:
    /// Either function may be empty; using it then throws `std::bad_function_call`.
    Value(std::function<T()> getter, std::function<void(const T&)> setter)
        : getter_(std::move(getter)), setter_(std::move(setter)) {}

    /// The datum's text, through `qn::toString<T>`.
    std::string getAsString() const override { return toString<T>(get()); }

    /// Throws `std::invalid_argument` (from `qn::fromString`) for a text that does not convert;
    /// the datum is then unchanged.
    void setFromString(const std::string& text) override { set(fromString<T>(text)); }

    /// Connects `f` to the about-to-change signal.
    sigslot::connection onValueAboutToChange(const std::function<void()>& f) override {
        return aboutToChange_.connect(f);
    }
    /// Emits the about-to-change signal.
    void notifyAboutToChange() override { aboutToChange_(); }
    /// Connects `f` to the changed signal.
    sigslot::connection onValueChanged(const std::function<void()>& f) override {
        return changed_.connect(f);
    }
    /// Emits the changed signal.
    void notifyChanged() override { changed_(); }

    /// `qn::ValueTypeName<T>::name()`.
    std::string typeName() const override { return ValueTypeName<T>::name(); }

    /// Calls the setter with `v` unless the getter already returns a value equal to `v`.
    /// Throws `std::bad_function_call` for an empty getter, and for an empty setter when the
    /// value would change; exceptions of the functions pass through.
    virtual void set(const T& v) {
        if (getter_() == v) {
            return;
        }
        setter_(v);
    }

    /// The getter's result; throws `std::bad_function_call` for an empty getter.
    virtual T get() const { return getter_(); }

    /// The conversion's complaint about `text`, if any.
    std::string checkText(const std::string& text) const override {
        try {
            static_cast<void>(fromString<T>(text));
        } catch (const std::invalid_argument& e) {
            return e.what();
        }
        return {};
    }

private:
    std::function<T()> getter_;
    std::function<void(const T&)> setter_;
    sigslot::signal<> aboutToChange_;
    sigslot::signal<> changed_;
};

/// An integer value whose text form is a name from a fixed table of choices.
class QN_API EnumValue : public Value<int> {
public:
    /// `choices` maps each allowed value to its name; names need not be unique.
    EnumValue(std::function<int()> getter, std::function<void(const int&)> setter,
              std::map<int, std::string> choices);

    /// The name of the current datum; throws `std::out_of_range` ("map::at") when the datum is
    /// not among the choices.
    std::string getAsString() const override;
    /// Sets the value named exactly `text` (the smallest one if several share the name). A name
    /// that is not among the choices changes nothing and is not reported.
    void setFromString(const std::string& text) override;
    /// For a name that is not among the choices: `"<text>" is not one of: <names>`.
    std::string checkText(const std::string& text) const override;

    /// "enum".
    std::string typeName() const override;

    /// The table of choices, by ascending value.
    const std::map<int, std::string>& choices() const;

private:
    std::map<int, std::string> choices_;
};

/// A value that enforces a constraint wherever it is set (`set`, and so `setFromString`, the
/// file and the command line): a value that breaks it throws `std::invalid_argument` naming the
/// holder, the value and the constraint ("rate: 0 is below the minimum 1"), and the datum is
/// unchanged.
template <typename T>
class ConstrainedValue : public Value<T> {
public:
    /// `holder`, when given, names the value in the texts of refusal; it must outlive the value.
    ConstrainedValue(std::function<T()> getter, std::function<void(const T&)> setter,
                     Constraint<T> constraint, const Object* holder = nullptr)
        : Value<T>(std::move(getter), std::move(setter)), constraint_(std::move(constraint)),
          holder_(holder) {}

    /// Names the value, in the texts of refusal, by `holder`'s name.
    void setHolder(const Object* holder) { holder_ = holder; }

    /// Throws `std::invalid_argument` when `v` breaks the constraint; otherwise as `Value::set`.
    void set(const T& v) override {
        if (!constraint_.accepts(v)) {
            refuse(constraint_.problem(v));
        }
        Value<T>::set(v);
    }

    /// A read-only value refuses any text; otherwise as `Value::setFromString`, through `set`,
    /// a refusal naming the value as the text wrote it.
    void setFromString(const std::string& text) override {
        if (constraint_.summary().readOnly) {
            refuse(constraint_.problemWithText(text));
        }
        const T v = fromString<T>(text);
        if (!constraint_.accepts(v)) {
            refuse(constraint_.problemWithText(text));
        }
        this->set(v);
    }

    /// The conversion's or the constraint's complaint about `text`, if any.
    std::string checkText(const std::string& text) const override {
        return constraint_.problemWithText(text);
    }

    const Constraints* constraints() const override { return &constraint_.summary(); }

private:
    void refuse(const std::string& problem) const {
        if (problem.empty()) {
            return;
        }
        throw std::invalid_argument(holder_ != nullptr && !holder_->name().empty()
                                        ? holder_->name() + ": " + problem
                                        : problem);
    }

    Constraint<T> constraint_;
    const Object* holder_;
};

} // namespace qn
