// Typed values reached through getter and setter functions, and the node properties holding them.
#pragma once

#include <qn/detail/described.hpp>
#include <qn/export.hpp>
#include <qn/object.hpp>
#include <qn/signal.hpp>
#include <qn/utility.hpp>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

namespace qn {

/// The untyped face of a value: its datum as text and its two change signals.
///
/// A value stores no datum: it reaches it through the functions its builder supplies. Nothing
/// locks; the signals may be connected to and emitted from any thread.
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
};

/// A value of type `T`, read through `getter` and written through `setter`.
///
/// The text form goes through `qn::toString<T>` and `qn::fromString<T>`. `set` does not emit the
/// signals: the owner of the datum announces its changes with `notifyAboutToChange` and
/// `notifyChanged`.
template <typename T>
class QN_API Value : public ValueBase {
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

/// A property of type `T` over the given functions (see `Value`).
template <typename T>
std::unique_ptr<PropertyBase> makeProperty(std::function<T()> getter,
                                           std::function<void(const T&)> setter,
                                           std::string description = {}) {
    return std::make_unique<ValueProperty>(
        std::make_unique<Value<T>>(std::move(getter), std::move(setter)), std::move(description));
}

/// A property reading and writing `variable`, which must outlive the property (a member of the
/// node that holds the property does).
template <typename T>
std::unique_ptr<PropertyBase> bindProperty(T& variable, std::string description = {}) {
    static_assert(!std::is_const_v<T>, "a bound property needs a variable it can write");
    return makeProperty<T>([&variable] { return variable; },
                           [&variable](const T& v) { variable = v; }, std::move(description));
}

/// An enumeration property reading and writing `variable` (see `EnumValue`); `variable` must
/// outlive the property.
QN_API std::unique_ptr<PropertyBase>
bindEnumProperty(int& variable, std::map<int, std::string> choices, std::string description = {});

} // namespace qn
