#include <qn/property.hpp>

#include "propertylink.hpp"

#include <stdexcept>

namespace qn {

ValueBase::~ValueBase() = default;

EnumValue::EnumValue(std::function<int()> getter, std::function<void(const int&)> setter,
                     std::map<int, std::string> choices)
    : Value<int>(std::move(getter), std::move(setter)), choices_(std::move(choices)) {}

std::string EnumValue::getAsString() const { return choices_.at(get()); }

void EnumValue::setFromString(const std::string& text) {
    for (const auto& [value, name] : choices_) {
        if (name == text) {
            set(value);
            return;
        }
    }
}

const std::map<int, std::string>& EnumValue::choices() const { return choices_; }

PropertyBase::PropertyBase() : Object(Type::Property) {}

PropertyBase::~PropertyBase() = default;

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
    if (!value_) {
        throw std::invalid_argument("property value is null");
    }
}

ValueProperty::~ValueProperty() = default;

ValueBase& ValueProperty::value() { return *value_; }

const ValueBase& ValueProperty::value() const { return *value_; }

std::unique_ptr<PropertyBase> bindEnumProperty(int& variable, std::map<int, std::string> choices,
                                               std::string description) {
    return std::make_unique<ValueProperty>(
        std::make_unique<EnumValue>([&variable] { return variable; },
                                    [&variable](const int& v) { variable = v; },
                                    std::move(choices)),
        std::move(description));
}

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

} // namespace qn
