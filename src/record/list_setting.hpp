// Lists given as one setting: items separated by commas, spaces around them ignored.
#pragma once

#include <string>
#include <vector>

namespace qn::record::detail {

// The non-empty items of `text`, split at commas and trimmed of spaces.
std::vector<std::string> splitList(const std::string& text);

// The items joined with commas, as `splitList` reads them.
std::string joinList(const std::vector<std::string>& items);

} // namespace qn::record::detail
