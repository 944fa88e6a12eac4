// Typed values reached through getter and setter functions, and the node properties holding them.
#pragma once

#include <qn/detail/described.hpp>
#include <qn/export.hpp>
#include <qn/object.hpp>
#include <qn/signal.hpp>
#include <qn/utility.hpp>

#include <algorithm>
#include <chrono>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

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

/// The constraints of a value as texts, for people and tools (descriptions, help, checks).
struct QN_API Constraints {
    std::optional<std::string> minimum; ///< The lower end of the values accepted, if any.
    std::optional<std::string> maximum; ///< The upper end of the values accepted, if any.
    bool minimumOpen = false;           ///< The lower end itself is refused.
    bool maximumOpen = false;           ///< The upper end itself is refused.
    std::vector<std::string> allowed;   ///< The only texts accepted; empty for any.
    bool readOnly = false;              ///< Shown, never set from outside the program.

    /// "1 to 120", "at least 1", "above 0 and at most 8", "below 1", "one of: fast, slow" or
    /// "read-only".
    std::string text() const;
};

namespace detail {
template <typename T>
struct IsDuration : std::false_type {};
template <typename Rep, typename Period>
struct IsDuration<std::chrono::duration<Rep, Period>> : std::true_type {};

// A duration's text in the unit it was written in ("1min" for `1min`); nothing for other types,
// whose ends are shown in the constrained type.
template <typename L>
std::optional<std::string> writtenEnd(const L& limit) {
    if constexpr (IsDuration<L>::value) {
        return toString<L>(limit);
    } else {
        static_cast<void>(limit);
        return std::nullopt;
    }
}
} // namespace detail

/// A range of numbers (or of any type ordered by `<`): each end included, excluded ("open") or
/// absent. Made by `qn::range`, `qn::atLeast`, `qn::above`, `qn::atMost` and `qn::below`; the
/// other end is added with the member of the same name: `qn::above(0.0).atMost(10000.0)`.
/// The ends of a range of durations are shown, in help and refusals, in the unit they were
/// written in: `qn::range(100ms, 1min)` says "100ms to 1min".
template <typename N>
struct Range {
    std::optional<N> minimum;               ///< The lower end, if there is one.
    std::optional<N> maximum;               ///< The upper end, if there is one.
    bool minimumOpen = false;               ///< `minimum` itself is refused.
    bool maximumOpen = false;               ///< `maximum` itself is refused.
    std::optional<std::string> minimumText; ///< A duration's lower end as it was written.
    std::optional<std::string> maximumText; ///< A duration's upper end as it was written.

    /// This range with the upper end `limit`, included. Throws `std::invalid_argument` when no
    /// value would lie in the range.
    Range atMost(N limit) const { return withMaximum(limit, false, detail::writtenEnd(limit)); }
    /// This range with the upper end `limit`, excluded.
    Range below(N limit) const { return withMaximum(limit, true, detail::writtenEnd(limit)); }
    /// This range with the lower end `limit`, included.
    Range atLeast(N limit) const { return withMinimum(limit, false, detail::writtenEnd(limit)); }
    /// This range with the lower end `limit`, excluded.
    Range above(N limit) const { return withMinimum(limit, true, detail::writtenEnd(limit)); }

    /// For a range of durations: the upper end `limit`, included, kept in its own unit.
    template <typename R, typename P, typename M = N,
              std::enable_if_t<detail::IsDuration<M>::value, int> = 0>
    Range atMost(std::chrono::duration<R, P> limit) const {
        return withMaximum(N(limit), false, detail::writtenEnd(limit));
    }
    /// For a range of durations: the upper end `limit`, excluded, kept in its own unit.
    template <typename R, typename P, typename M = N,
              std::enable_if_t<detail::IsDuration<M>::value, int> = 0>
    Range below(std::chrono::duration<R, P> limit) const {
        return withMaximum(N(limit), true, detail::writtenEnd(limit));
    }
    /// For a range of durations: the lower end `limit`, included, kept in its own unit.
    template <typename R, typename P, typename M = N,
              std::enable_if_t<detail::IsDuration<M>::value, int> = 0>
    Range atLeast(std::chrono::duration<R, P> limit) const {
        return withMinimum(N(limit), false, detail::writtenEnd(limit));
    }
    /// For a range of durations: the lower end `limit`, excluded, kept in its own unit.
    template <typename R, typename P, typename M = N,
              std::enable_if_t<detail::IsDuration<M>::value, int> = 0>
    Range above(std::chrono::duration<R, P> limit) const {
        return withMinimum(N(limit), true, detail::writtenEnd(limit));
    }

private:
    Range withMaximum(N limit, bool open, std::optional<std::string> text) const {
        Range r = *this;
        r.maximum = limit;
        r.maximumOpen = open;
        r.maximumText = std::move(text);
        return r.checked();
    }
    Range withMinimum(N limit, bool open, std::optional<std::string> text) const {
        Range r = *this;
        r.minimum = limit;
        r.minimumOpen = open;
        r.minimumText = std::move(text);
        return r.checked();
    }
    Range checked() const {
        if (minimum && maximum &&
            (*maximum < *minimum || (!(*minimum < *maximum) && (minimumOpen || maximumOpen)))) {
            throw std::invalid_argument(
                "range: no value is " + std::string(minimumOpen ? "above " : "at least ") +
                toString<N>(*minimum) + (maximumOpen ? " and below " : " and at most ") +
                toString<N>(*maximum));
        }
        return *this;
    }
};

/// Values from `minimum` to `maximum`, both included, in their common type (`range(1, 2.5)` is
/// a range of doubles, `range(10ms, 2s)` one of milliseconds). Throws `std::invalid_argument`
/// when `maximum` is below `minimum`.
template <typename A, typename B, typename N = std::common_type_t<A, B>>
Range<N> range(A low, B high) {
    Range<N> r = Range<N>{}.atLeast(static_cast<N>(low)).atMost(static_cast<N>(high));
    r.minimumText = detail::writtenEnd(low);
    r.maximumText = detail::writtenEnd(high);
    return r;
}
/// Values from `minimum` up, `minimum` included.
template <typename N>
Range<N> atLeast(N minimum) {
    return Range<N>{}.atLeast(minimum);
}
/// Values above `minimum`, `minimum` excluded.
template <typename N>
Range<N> above(N minimum) {
    return Range<N>{}.above(minimum);
}
/// Values up to `maximum`, `maximum` included.
template <typename N>
Range<N> atMost(N maximum) {
    return Range<N>{}.atMost(maximum);
}
/// Values below `maximum`, `maximum` excluded.
template <typename N>
Range<N> below(N maximum) {
    return Range<N>{}.below(maximum);
}

/// The only texts a string property accepts; see `qn::oneOf`.
struct AllowedTexts {
    std::vector<std::string> texts; ///< The texts accepted, byte for byte.
};
/// A string property that accepts exactly these texts (same bytes). Throws
/// `std::invalid_argument` for an empty list.
QN_API AllowedTexts oneOf(std::vector<std::string> texts);

/// A property shown but never set from outside: `set`, `setFromString`, the command line and
/// the configuration file refuse it (the file neither writes nor reads it); the program changes
/// the datum itself.
struct ReadOnly {};
/// See `qn::ReadOnly`.
constexpr ReadOnly readOnly() { return {}; }

/// One constraint on values of type `T`, made from a range (`qn::range`, `qn::atLeast`,
/// `qn::above`, `qn::atMost`, `qn::below`), `qn::oneOf` (strings only) or `qn::readOnly`, and
/// given to `qn::bindProperty` or `qn::makeProperty`.
template <typename T>
class Constraint {
public:
    /// Throws `std::invalid_argument` when an end does not fit in `T` (-1 for an unsigned type).
    template <typename N>
    Constraint(const Range<N>& limits) { // NOLINT: converts implicitly by design
        if (limits.minimum) {
            minimum_ = convert(*limits.minimum, "minimum");
            summary_.minimum = shownEnd(*minimum_, limits.minimumText);
            summary_.minimumOpen = limits.minimumOpen;
            minimumOpen_ = limits.minimumOpen;
        }
        if (limits.maximum) {
            maximum_ = convert(*limits.maximum, "maximum");
            summary_.maximum = shownEnd(*maximum_, limits.maximumText);
            summary_.maximumOpen = limits.maximumOpen;
            maximumOpen_ = limits.maximumOpen;
        }
    }
    /// Accepts only the texts of `allowed` (a string property only).
    Constraint(AllowedTexts allowed) { // NOLINT
        static_assert(std::is_same_v<T, std::string>,
                      "qn: allowed texts constrain a string property; use an enumeration for "
                      "other types");
        summary_.allowed = std::move(allowed.texts);
    }
    /// Refuses every value set from outside.
    Constraint(ReadOnly) : readOnly_(true) { summary_.readOnly = true; } // NOLINT

    /// Whether setting `v` is accepted: the quick test before `problem` says why not.
    bool accepts(const T& v) const {
        if (readOnly_) {
            return false;
        }
        if constexpr (std::is_floating_point_v<T>) {
            if (v != v) {
                return false;
            }
        }
        if (minimum_ && (minimumOpen_ ? !(*minimum_ < v) : v < *minimum_)) {
            return false;
        }
        if (maximum_ && (maximumOpen_ ? !(v < *maximum_) : *maximum_ < v)) {
            return false;
        }
        if constexpr (std::is_same_v<T, std::string>) {
            return summary_.allowed.empty() ||
                   std::find(summary_.allowed.begin(), summary_.allowed.end(), v) !=
                       summary_.allowed.end();
        }
        return true;
    }

    /// What is wrong with setting `v`, without the property's name; empty when it is accepted.
    std::string problem(const T& v) const {
        if (summary_.readOnly) {
            return readOnlyProblem(toString<T>(v));
        }
        return problemShown(v, quoted(v));
    }

    /// What is wrong with setting the value `text` denotes: the constraint's complaint, or the
    /// conversion's for a text that denotes none; empty when it is accepted. A duration is
    /// named as it was written ("2h is above the maximum 1min").
    std::string problemWithText(const std::string& text) const {
        if (summary_.readOnly) {
            return readOnlyProblem(text);
        }
        try {
            const T v = fromString<T>(text);
            if constexpr (detail::IsDuration<T>::value) {
                return problemShown(v, text);
            } else {
                return problemShown(v, quoted(v));
            }
        } catch (const std::invalid_argument& e) {
            return e.what();
        }
    }

    /// The constraint as texts.
    const Constraints& summary() const { return summary_; }

private:
    std::string problemShown(const T& v, const std::string& shownValue) const {
        if constexpr (std::is_floating_point_v<T>) {
            if (v != v) {
                return shownValue + " is not a number, and the range is " + summary_.text();
            }
        }
        if (minimum_ && summary_.minimumOpen && !(*minimum_ < v)) {
            return shownValue + " is not above " + *summary_.minimum;
        }
        if (minimum_ && v < *minimum_) {
            return shownValue + " is below the minimum " + *summary_.minimum;
        }
        if (maximum_ && summary_.maximumOpen && !(v < *maximum_)) {
            return shownValue + " is not below " + *summary_.maximum;
        }
        if (maximum_ && *maximum_ < v) {
            return shownValue + " is above the maximum " + *summary_.maximum;
        }
        if constexpr (std::is_same_v<T, std::string>) {
            if (!summary_.allowed.empty() &&
                std::find(summary_.allowed.begin(), summary_.allowed.end(), v) ==
                    summary_.allowed.end()) {
                return shownValue + " is not " + summary_.text();
            }
        }
        return {};
    }

    // A duration's end in the unit it was written in, when that names the same value.
    static std::string shownEnd(const T& end, const std::optional<std::string>& written) {
        if constexpr (detail::IsDuration<T>::value) {
            if (written) {
                return *written;
            }
        }
        static_cast<void>(written);
        return toString<T>(end);
    }

    std::string readOnlyProblem(const std::string& text) const {
        return shown(text) + " cannot be set: the property is read-only";
    }

    template <typename N>
    static T convert(const N& end, const char* which) {
        const T converted = static_cast<T>(end);
        if constexpr (std::is_arithmetic_v<N> && std::is_arithmetic_v<T>) {
            bool lost = static_cast<N>(converted) != end;
            if constexpr (std::is_signed_v<N> && std::is_unsigned_v<T>) {
                lost = lost || end < 0;
            }
            if (lost) {
                throw std::invalid_argument(std::string("range: the ") + which + " " +
                                            toString<N>(end) + " does not fit in the type");
            }
        }
        return converted;
    }

    // Strings in quotes, so that blanks and the empty text show; other values as they are.
    static std::string shown(const std::string& text) {
        if constexpr (std::is_same_v<T, std::string>) {
            return "\"" + text + "\"";
        } else {
            return text;
        }
    }
    static std::string quoted(const T& v) { return shown(toString<T>(v)); }

    // What `accepts` reads, together; the texts apart.
    std::optional<T> minimum_;
    std::optional<T> maximum_;
    bool minimumOpen_ = false;
    bool maximumOpen_ = false;
    bool readOnly_ = false;
    Constraints summary_;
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

/// A named, observable setting of a node: an element of kind `Property` giving access to a value.
///
/// Owned by its node and deleted through this class. The notification operations forward to
/// `value()`, so a property's signals are its value's signals.
class QN_API PropertyBase : public Object {
public:
    /// Kind `Property`, empty name, no parent until the property is added to a node.
    PropertyBase();
    virtual ~PropertyBase();

    /// The value; the same object for the whole life of the property.
    virtual ValueBase& value() = 0;
    /// The value, read-only; the same object as `value()`.
    virtual const ValueBase& value() const = 0;

    /// Free text describing the property.
    virtual std::string description() const = 0;
    /// Replaces the description.
    virtual void setDescription(const std::string& description) = 0;
    /// A name for display to people.
    virtual std::string displayName() const = 0;
    /// Replaces the display name.
    virtual void setDisplayName(const std::string& displayName) = 0;

    /// `value().onValueAboutToChange(f)`.
    virtual sigslot::connection onValueAboutToChange(const std::function<void()>& f);
    /// `value().notifyAboutToChange()`.
    virtual void notifyAboutToChange();
    /// `value().onValueChanged(f)`.
    virtual sigslot::connection onValueChanged(const std::function<void()>& f);
    /// `value().notifyChanged()`.
    virtual void notifyChanged();
};

/// The property a node holds for its own settings: owns its value, description and display name.
class QN_API ValueProperty : public detail::Described<PropertyBase> {
public:
    /// Takes over `value`; throws `std::invalid_argument` when it is null.
    explicit ValueProperty(std::unique_ptr<ValueBase> value, std::string description = {},
                           std::string displayName = {});
    ~ValueProperty() override;

    /// The owned value.
    ValueBase& value() override;
    /// The owned value, read-only.
    const ValueBase& value() const override;

private:
    std::unique_ptr<ValueBase> value_;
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

namespace detail {
template <typename T>
struct TypeIdentity {
    using Type = T;
};
} // namespace detail

/// A property of type `T` over the given functions (see `Value`).
template <typename T>
std::unique_ptr<PropertyBase> makeProperty(std::function<T()> getter,
                                           std::function<void(const T&)> setter,
                                           std::string description = {}) {
    return std::make_unique<ValueProperty>(
        std::make_unique<Value<T>>(std::move(getter), std::move(setter)), std::move(description));
}

/// A property of type `T` over the given functions that enforces `constraint` (see
/// `ConstrainedValue`): `qn::makeProperty<int>(get, set, "frames per second", qn::range(1, 120))`.
template <typename T>
std::unique_ptr<PropertyBase>
makeProperty(std::function<T()> getter, std::function<void(const T&)> setter,
             std::string description,
             typename detail::TypeIdentity<Constraint<T>>::Type constraint) {
    auto value = std::make_unique<ConstrainedValue<T>>(std::move(getter), std::move(setter),
                                                       std::move(constraint));
    ConstrainedValue<T>& constrained = *value;
    auto property = std::make_unique<ValueProperty>(std::move(value), std::move(description));
    constrained.setHolder(property.get());
    return property;
}

/// A property reading and writing `variable`, which must outlive the property (a member of the
/// node that holds the property does).
template <typename T>
std::unique_ptr<PropertyBase> bindProperty(T& variable, std::string description = {}) {
    static_assert(!std::is_const_v<T>, "a bound property needs a variable it can write");
    static_assert(!std::is_enum_v<T>,
                  "qn: an enumeration is bound with qn::bindEnumProperty and its table of names");
    return makeProperty<T>([&variable] { return variable; },
                           [&variable](const T& v) { variable = v; }, std::move(description));
}

/// A property reading and writing `variable` that enforces `constraint`:
/// `qn::bindProperty(rate_, "frames per second", qn::range(1, 120))`,
/// `qn::bindProperty(codec_, "codec", qn::oneOf({"h264", "mjpeg"}))`,
/// `qn::bindProperty(version_, "firmware", qn::readOnly())`.
template <typename T>
std::unique_ptr<PropertyBase>
bindProperty(T& variable, std::string description,
             typename detail::TypeIdentity<Constraint<T>>::Type constraint) {
    static_assert(!std::is_const_v<T>, "a bound property needs a variable it can write");
    static_assert(!std::is_enum_v<T>,
                  "qn: an enumeration is bound with qn::bindEnumProperty and its table of names");
    return makeProperty<T>([&variable] { return variable; },
                           [&variable](const T& v) { variable = v; }, std::move(description),
                           std::move(constraint));
}

/// An enumeration property reading and writing `variable` (see `EnumValue`); `variable` must
/// outlive the property.
QN_API std::unique_ptr<PropertyBase>
bindEnumProperty(int& variable, std::map<int, std::string> choices, std::string description = {});

/// An enumeration property reading and writing `variable`, of any enumeration type (`enum class`
/// included): its text is the name `choices` gives the variable's value, as for the `int`
/// overload (the value holds the enumerator as an `int`). `variable` must outlive the property.
/// Throws `std::invalid_argument` for a choice whose value does not fit in an `int`.
template <typename E, typename = std::enable_if_t<std::is_enum_v<E>>>
std::unique_ptr<PropertyBase> bindEnumProperty(E& variable, const std::map<E, std::string>& choices,
                                               std::string description = {}) {
    static_assert(!std::is_const_v<E>, "a bound property needs a variable it can write");
    using Underlying = std::underlying_type_t<E>;
    std::map<int, std::string> table;
    for (const auto& [value, name] : choices) {
        const auto underlying = static_cast<Underlying>(value);
        bool fits = false;
        if constexpr (std::is_signed_v<Underlying>) {
            fits = underlying >= std::numeric_limits<int>::min() &&
                   underlying <= std::numeric_limits<int>::max();
        } else {
            fits = underlying <= static_cast<unsigned>(std::numeric_limits<int>::max());
        }
        if (!fits) {
            throw std::invalid_argument("enumeration choice \"" + name + "\": value " +
                                        std::to_string(underlying) + " does not fit in an int");
        }
        table.emplace(static_cast<int>(underlying), name);
    }
    return std::make_unique<ValueProperty>(
        std::make_unique<EnumValue>([&variable] { return static_cast<int>(variable); },
                                    [&variable](const int& v) { variable = static_cast<E>(v); },
                                    std::move(table)),
        std::move(description));
}

} // namespace qn
