/*
 * Turns a comma-separated setting into its items and back; since nothing is escaped, an item that
 * itself holds a comma comes back as several.
 */
#include "record/list_setting.hpp"

namespace qn::record::detail {

std::vector<std::string> splitList(const std::string& text) {
    std::vector<std::string> items;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find(',', start);
        if (end == std::string::npos) {
            end = text.size();
        }
        std::string item = text.substr(start, end - start);
        const auto first = item.find_first_not_of(' ');
        const auto last = item.find_last_not_of(' ');
        if (first != std::string::npos) {
            items.push_back(item.substr(first, last - first + 1));
        }
        // After the last item `end` is the size, so `start` passes it and the loop ends.
        start = end + 1;
    }
    return items;
}

std::string joinList(const std::vector<std::string>& items) {
    std::string text;
    for (const auto& item : items) {
        text += (text.empty() ? "" : ",") + item;
    }
    return text;
}

} // namespace qn::record::detail
