#include "configfile.hpp"

#include "dotted_path.hpp"

#include <set>
#include <utility>

namespace qn {

namespace pt = boost::property_tree;

namespace {

// JSON arrays reach the tree as members with empty keys.
bool isArray(const pt::ptree& node) { return !node.empty() && node.front().first.empty(); }

// Files every member below `node` that no setting used, and every key given twice.
void findUnused(const pt::ptree& node, const std::string& prefix,
                const std::set<const pt::ptree*>& used, ConfigFile::Findings& findings) {
    std::set<std::string> seen;
    for (const auto& [key, member] : node) {
        const std::string path = detail::joinPath(prefix, key);
        if (!seen.insert(key).second) {
            findings.repeatedKeys.push_back(path);
            continue;
        }
        if (used.count(&member) > 0) {
            if (!isArray(member)) {
                findUnused(member, path, used, findings);
            }
        } else if (member.empty() || isArray(member)) {
            findings.unknownKeys.push_back(path);
        } else {
            findUnused(member, path, used, findings);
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
    std::set<const pt::ptree*> used;
    for (const auto& [name, property] : properties) {
        const pt::ptree* member = property ? detail::findMember(tree, name) : nullptr;
        if (member == nullptr) {
            continue;
        }
        used.insert(member);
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
