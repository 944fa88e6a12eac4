/*
 * Wraps a property so that its value can be set while the program runs. Reads and descriptions are
 * forwarded to the wrapped property, while setWhileRunning() passes its change through a
 * LiveSettings point, whose mutex lets one change run at a time.
 */
#include <qn/live.hpp>

#include "propertylink.hpp"

#include <stdexcept>

namespace qn {

LiveSettings::LiveSettings() = default;
LiveSettings::~LiveSettings() = default;

std::string LiveSettings::apply(const std::function<std::string()>& change) {
    // Held until `change` returns or throws; `change` must not call apply() on the same point, as
    // the mutex is not recursive.
    std::lock_guard<std::mutex> hold(lock_);
    return change();
}

LiveProperty::LiveProperty(std::unique_ptr<PropertyBase> property, LiveSettings* point)
    : property_(std::move(property)), point_(point) {
    if (!property_) {
        throw std::invalid_argument("live: the property is null");
    }
    if (point_ != nullptr) {
        point_->used_.store(true, std::memory_order_relaxed);
    }
}

LiveProperty::~LiveProperty() = default;

// A constrained value names its property in its refusals ("width: 0 is below the minimum 1"):
// the wrapped one takes this one's name once the node has given it.
void LiveProperty::nameWrapped() const {
    // A name the wrapped property already has is kept.
    if (property_->name().empty() && !name().empty()) {
        property_->setName(name());
    }
}

ValueBase& LiveProperty::value() {
    nameWrapped();
    return property_->value();
}

const ValueBase& LiveProperty::value() const {
    nameWrapped();
    return property_->value();
}

std::string LiveProperty::description() const { return property_->description(); }

void LiveProperty::setDescription(const std::string& description) {
    property_->setDescription(description);
}

std::string LiveProperty::displayName() const { return property_->displayName(); }

void LiveProperty::setDisplayName(const std::string& displayName) {
    property_->setDisplayName(displayName);
}

std::string LiveProperty::setWhileRunning(const std::string& text) {
    ValueBase& v = value();
    // Setting and reading back happen under one lock, so the returned text is this change's result
    // and not that of another change made through the same point. Without a point it runs
    // unlocked.
    const auto change = [&v, &text] {
        v.setFromString(text);
        return v.getAsString();
    };
    return point_ != nullptr ? point_->apply(change) : change();
}

std::unique_ptr<PropertyBase> live(std::unique_ptr<PropertyBase> property, LiveSettings& point) {
    return std::make_unique<LiveProperty>(std::move(property), &point);
}

std::unique_ptr<PropertyBase> live(std::unique_ptr<PropertyBase> property) {
    return std::make_unique<LiveProperty>(std::move(property), nullptr);
}

LiveProperty* liveProperty(PropertyBase& property) {
    // Null when the property holding the datum is not a live one; a link is followed to its holder
    // first.
    return dynamic_cast<LiveProperty*>(const_cast<PropertyBase*>(detail::datumHolder(&property)));
}

} // namespace qn
