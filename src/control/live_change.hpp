// Setting properties of a running tree: which may change while it runs, and how a change
// reaches its node (internal to the endpoint).
#pragma once

#include <qn/property.hpp>

#include <string>
#include <vector>

namespace qn::control::detail {

// One value to set, and the text it took.
struct Change {
    std::string path;
    PropertyBase* property = nullptr;
    std::string text;
    std::string taken;
};

// Whether the property's node lets it change while the tree runs.
bool isLive(const PropertyBase& property);

// Sets every change, all or none: a change that fails undoes those made before it, and its
// failure ("<path>: <what>") is returned. Fills in the text each property took (a setter may
// adjust a value).
std::vector<std::string> applyAll(std::vector<Change>& changes);

} // namespace qn::control::detail
