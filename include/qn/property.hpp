// The node properties: named settings of a node holding a typed value, and their makers.
#pragma once
#define QN_PROPERTY_HPP_

#include <qn/constraint.hpp>
#include <qn/detail/described.hpp>
#include <qn/export.hpp>
#include <qn/object.hpp>
#include <qn/signal.hpp>
#include <qn/value.hpp>

#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>

namespace qn {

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
