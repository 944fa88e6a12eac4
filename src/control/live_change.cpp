/*
 * Sets properties through their live form: applyAll() goes through a list in order and, when one
 * change fails, puts the earlier ones back.
 */
#include "live_change.hpp"

#include <qn/live.hpp>

#include <exception>

namespace qn::control::detail {

namespace {

// Requires isLive(property), since liveProperty() gives null otherwise.
std::string setLive(PropertyBase& property, const std::string& text) {
    return liveProperty(property)->setWhileRunning(text);
}

} // namespace

bool isLive(const PropertyBase& property) {
    return liveProperty(const_cast<PropertyBase&>(property)) != nullptr;
}

std::vector<std::string> applyAll(std::vector<Change>& changes) {
    std::vector<std::string> before;
    for (std::size_t i = 0; i < changes.size(); ++i) {
        PropertyBase& property = *changes[i].property;
        try {
            before.push_back(property.value().getAsString());
            changes[i].taken = setLive(property, changes[i].text);
        } catch (const std::exception& e) {
            // `before` has a text for each change already made; with i = 2 this restores 1, then
            // 0, newest first.
            for (std::size_t j = i; j-- > 0;) {
                try {
                    setLive(*changes[j].property, before[j]);
                } catch (const std::exception&) {
                    // It held this text a moment ago; a value refusing it keeps the new one.
                }
            }
            return {changes[i].path + ": " + e.what()};
        }
    }
    return {};
}

} // namespace qn::control::detail
