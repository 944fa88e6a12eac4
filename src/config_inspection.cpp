#include "configfile.hpp"

#include "dotted_path.hpp"

#include <algorithm>
#include <functional>
#include <iterator>
#include <string_view>
#include <utility>
#include <vector>

namespace qn {

namespace pt = boost::property_tree;

namespace {

// JSON arrays reach the tree as members with empty keys.
bool isArray(const pt::ptree& node) { return !node.empty() && node.front().first.empty(); }

// The leaves (texts and arrays) the settings use, in the order the settings found them. A file
// this library wrote holds its members in that very order, so the walk below meets them one
// after the other; any other order is looked up in a sorted copy, made on the first need.
class Used {
public:
    void add(const pt::ptree* member) { inOrder_.push_back(member); }
    void reserve(std::size_t count) { inOrder_.reserve(count); }

    // Whether `member` is used; asked once per leaf, in the order of the walk.
    bool contains(const pt::ptree* member) {
        if (next_ < inOrder_.size() && inOrder_[next_] == member) {
            ++next_;
            return true;
        }
        if (sorted_.empty() && !inOrder_.empty()) {
            sorted_ = inOrder_;
            std::sort(sorted_.begin(), sorted_.end(), std::less<>());
        }
        return std::binary_search(sorted_.begin(), sorted_.end(), member, std::less<>());
    }

private:
    std::vector<const pt::ptree*> inOrder_;
    std::size_t next_ = 0;
    std::vector<const pt::ptree*> sorted_;
};

// Files every member below `node` that no setting used, and every key given twice (its later
// occurrences, in file order). A member's path is made only where it is filed or leads further.
void findUnused(const pt::ptree& node, const std::string& prefix, Used& used,
                ConfigFile::Findings& findings) {
    // Keys given more than once are rare: the ordered index holds them side by side, and only
    // they are remembered.
    std::vector<std::string_view> repeated;
    for (auto it = node.ordered_begin(); it != node.not_found(); ++it) {
        const auto next = std::next(it);
        if (next != node.not_found() && next->first == it->first &&
            (repeated.empty() || repeated.back() != it->first)) {
            repeated.push_back(it->first);
        }
    }
    std::vector<std::string_view> seenTwice;
    for (const auto& [key, member] : node) {
        if (!repeated.empty() &&
            std::find(repeated.begin(), repeated.end(), key) != repeated.end()) {
            if (std::find(seenTwice.begin(), seenTwice.end(), key) != seenTwice.end()) {
                findings.repeatedKeys.push_back(detail::joinPath(prefix, key));
                continue;
            }
            seenTwice.push_back(key);
        }
        if (member.empty() || isArray(member)) {
            if (!used.contains(&member)) {
                findings.unknownKeys.push_back(detail::joinPath(prefix, key));
            }
        } else {
            findUnused(member, detail::joinPath(prefix, key), used, findings);
        }
    }
}

} // namespace

ConfigFile::Findings ConfigFile::inspect(const PropertyMap& properties) const {
    return inspect(properties, load());
}

ConfigFile::Findings ConfigFile::inspect(const PropertyMap& properties,
                                         const Contents& contents) const {
    const pt::ptree& tree = contents.tree;
    Findings findings;
    findings.notAnObject = !tree.data().empty() || isArray(tree);
    if (findings.notAnObject) {
        return findings;
    }
    Used used;
    used.reserve(properties.size());
    findings.settings.reserve(properties.size());
    detail::MemberFinder finder(tree);
    for (const auto& [name, property] : properties) {
        const pt::ptree* member = property ? finder.find(name) : nullptr;
        if (member == nullptr) {
            continue;
        }
        if (member->empty() || isArray(*member)) {
            used.add(member);
        }
        Setting setting{name, property.get(), member->data(), Setting::Holds::Text};
        if (isArray(*member)) {
            setting.holds = Setting::Holds::Array;
        } else if (!member->empty()) {
            // An object is the way to the properties named below it, and holds no text itself.
            const auto below = properties.lower_bound(name + ".");
            const bool leadsFurther = below != properties.end() &&
                                      below->first.compare(0, name.size() + 1, name + ".") == 0;
            setting.holds = leadsFurther ? Setting::Holds::Text : Setting::Holds::Object;
        }
        findings.settings.push_back(std::move(setting));
    }
    findUnused(tree, "", used, findings);
    return findings;
}

} // namespace qn
