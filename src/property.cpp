/*
 * Implements properties as named access to a value held elsewhere: a `ValueProperty` owns its
 * value, while a `PropertyLink` passes each request on to its target. Change notifications go
 * through `value()`, so those of a link are those of the value it reaches. The file also words
 * constraints for people, converts enum values to and from text, and follows chains of links to
 * the property that holds the value.
 */
#include <qn/property.hpp>

#include "propertylink.hpp"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <type_traits>
#include <typeinfo>

namespace qn {

// `__cxa_demangle` returns memory from `malloc`, hence the `std::free` deleter. If it fails, the
// mangled name is returned.
std::string demangledTypeName(const std::type_info& type) {
    int status = 0;
    const std::unique_ptr<char, void (*)(void*)> name(
        abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), &std::free);
    return status == 0 && name ? std::string(name.get()) : std::string(type.name());
}

namespace {

std::string joined(const std::vector<std::string>& texts) {
    std::string out;
    for (const auto& text : texts) {
        out += (out.empty() ? "" : ", ") + text;
    }
    return out;
}

} // namespace

// The first rule that applies is the only one told: read-only hides a list of allowed texts, which
// hides a worded requirement, which hides the bounds.
std::string Constraints::text() const {
    if (readOnly) {
        return "read-only";
    }
    if (!allowed.empty()) {
        return "one of: " + joined(allowed);
    }
    if (!requirement.empty()) {
        return requirement;
    }
    // Only two closed bounds read as a range: 0 and 10 give "0 to 10".
    if (minimum && maximum && !minimumOpen && !maximumOpen) {
        return *minimum + " to " + *maximum;
    }
    // An absent bound leaves its half empty. An open minimum of 0 with a closed maximum of 10
    // gives "above 0 and at most 10"; without the maximum it gives "above 0".
    const std::string lower = minimum ? (minimumOpen ? "above " : "at least ") + *minimum : "";
    const std::string upper = maximum ? (maximumOpen ? "below " : "at most ") + *maximum : "";
    return lower.empty() || upper.empty() ? lower + upper : lower + " and " + upper;
}

// Refuses an empty list, which `Constraints::text` would take for no restriction at all.
AllowedTexts oneOf(std::vector<std::string> texts) {
    if (texts.empty()) {
        throw std::invalid_argument("oneOf: no allowed texts");
    }
    return {std::move(texts)};
}

ValueBase::~ValueBase() = default;

std::string ValueBase::typeName() const { return {}; }

std::string ValueBase::checkText(const std::string& /*text*/) const { return {}; }

const Constraints* ValueBase::constraints() const { return nullptr; }

EnumValue::EnumValue(std::function<int()> getter, std::function<void(const int&)> setter,
                     std::map<int, std::string> choices)
    : Value<int>(std::move(getter), std::move(setter)), choices_(std::move(choices)) {}

// Throws `std::out_of_range` when the variable holds a number that has no entry in `choices_`.
std::string EnumValue::getAsString() const { return choices_.at(get()); }

// A text that matches no choice leaves the value as it was, without an error; `checkText` is what
// reports it. When two numbers share a name, the smaller one is set, as the map is walked in
// ascending order.
void EnumValue::setFromString(const std::string& text) {
    for (const auto& [value, name] : choices_) {
        if (name == text) {
            set(value);
            return;
        }
    }
}

std::string EnumValue::typeName() const { return "enum"; }

// An empty result means the text is accepted; otherwise it is the message to show.
std::string EnumValue::checkText(const std::string& text) const {
    for (const auto& entry : choices_) {
        if (entry.second == text) {
            return {};
        }
    }
    std::vector<std::string> names;
    for (const auto& entry : choices_) {
        names.push_back(entry.second);
    }
    return "\"" + text + "\" is not one of: " + joined(names);
}

const std::map<int, std::string>& EnumValue::choices() const { return choices_; }

PropertyBase::PropertyBase() : Object(Type::Property) {}

PropertyBase::~PropertyBase() = default;

// Connects to the value reached at this moment. If a link is retargeted later, connections made
// through it stay with the earlier value.
sigslot::connection PropertyBase::onValueAboutToChange(const std::function<void()>& f) {
    return value().onValueAboutToChange(f);
}

void PropertyBase::notifyAboutToChange() { value().notifyAboutToChange(); }

sigslot::connection PropertyBase::onValueChanged(const std::function<void()>& f) {
    return value().onValueChanged(f);
}

void PropertyBase::notifyChanged() { value().notifyChanged(); }

ValueProperty::ValueProperty(std::unique_ptr<ValueBase> value, std::string description,
                             std::string displayName)
    : detail::Described<PropertyBase>(std::move(description), std::move(displayName)),
      value_(std::move(value)) {
    // Checked once here, so that `value()` can dereference without a test.
    if (!value_) {
        throw std::invalid_argument("property value is null");
    }
}

ValueProperty::~ValueProperty() = default;

ValueBase& ValueProperty::value() { return *value_; }

const ValueBase& ValueProperty::value() const { return *value_; }

// Both lambdas keep a reference to `variable`, which must outlive the property.
std::unique_ptr<PropertyBase> bindEnumProperty(int& variable, std::map<int, std::string> choices,
                                               std::string description) {
    return std::make_unique<ValueProperty>(
        std::make_unique<EnumValue>([&variable] { return variable; },
                                    [&variable](const int& v) { variable = v; },
                                    std::move(choices)),
        std::move(description));
}

// The target is stored unchecked and must not be null, as the forwarding methods dereference it
// directly.
PropertyLink::PropertyLink(PropertyBase* target) : target_(target) {}

PropertyLink::~PropertyLink() = default;

ValueBase& PropertyLink::value() { return target_->value(); }

const ValueBase& PropertyLink::value() const { return target_->value(); }

std::string PropertyLink::description() const { return target_->description(); }

void PropertyLink::setDescription(const std::string& description) {
    target_->setDescription(description);
}

std::string PropertyLink::displayName() const { return target_->displayName(); }

void PropertyLink::setDisplayName(const std::string& displayName) {
    target_->setDisplayName(displayName);
}

namespace {
// Links are made only to properties that exist, so a chain cannot close on itself through the
// library; the bound keeps a map edited by hand from looping.
constexpr int kMaxLinkChain = 1024;
} // namespace

// Steps from link to target until it meets a property that is no link: for a link to a link to a
// plain property, it returns the plain one on the third pass. When the bound runs out, it returns
// whatever it has reached, which may still be a link.
const PropertyBase* detail::datumHolder(const PropertyBase* property) {
    for (int i = 0; i < kMaxLinkChain && property != nullptr; ++i) {
        // PropertyLink is final: comparing the type is the cast, without searching the class
        // hierarchy of every property that is no link (loading asks for each property).
        static_assert(std::is_final_v<PropertyLink>);
        if (typeid(*property) != typeid(PropertyLink)) {
            return property;
        }
        property = static_cast<const PropertyLink*>(property)->target();
    }
    return property;
}

} // namespace qn
