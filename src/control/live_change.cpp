#include "live_change.hpp"

#include <exception>

namespace qn::control::detail {

bool isLive(const PropertyBase& /*property*/) { return false; }

std::vector<std::string> applyAll(std::vector<Change>& changes) {
    std::vector<std::string> before;
    for (std::size_t i = 0; i < changes.size(); ++i) {
        ValueBase& value = changes[i].property->value();
        try {
            before.push_back(value.getAsString());
            value.setFromString(changes[i].text);
            changes[i].taken = value.getAsString();
        } catch (const std::exception& e) {
            for (std::size_t j = i; j-- > 0;) {
                try {
                    changes[j].property->value().setFromString(before[j]);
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
