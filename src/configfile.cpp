#include "configfile.hpp"

#include "atomic_file.hpp"
#include "dotted_path.hpp"

#include <qn/log.hpp>

#include <boost/property_tree/json_parser.hpp>

#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <stdexcept>
#include <streambuf>
#include <string_view>
#include <utility>

namespace qn {

namespace {

namespace pt = boost::property_tree;
using pt::json_parser::json_parser_error;

// Boost's JSON reader descends one call per nesting level, so a hostile file nested deeply
// enough overflows the stack. Files this library writes nest one level per dot of a name.
constexpr int kMaxNesting = 512;

const char* const kReadError = "read error";
const std::string kTooDeep = "nested more than " + std::to_string(kMaxNesting) + " levels deep";

// Rejects nesting that would overflow the reader; only brackets outside strings count.
void checkNesting(const std::string& text, const std::string& path) {
    int depth = 0;
    unsigned long line = 1;
    bool inString = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\n') {
            ++line;
        }
        if (inString) {
            if (c == '\\') {
                ++i; // an escaped quote does not end the string; an escaped newline is invalid
            } else if (c == '"') {
                inString = false;
            }
        } else if (c == '"') {
            inString = true;
        } else if (c == '{' || c == '[') {
            if (++depth > kMaxNesting) {
                throw json_parser_error(kTooDeep, path, line);
            }
        } else if (c == '}' || c == ']') {
            --depth;
        }
    }
}

// Lets the reader parse the bytes already in memory without copying them into a stream.
class MemoryBuffer : public std::streambuf {
public:
    explicit MemoryBuffer(std::string& text) {
        setg(text.data(), text.data(), text.data() + text.size());
    }
};

pt::ptree parseFile(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        throw json_parser_error(detail::kCannotOpenFile, path, 0);
    }
    std::string text{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    if (file.bad()) {
        throw json_parser_error(kReadError, path, 0);
    }
    checkNesting(text, path);

    MemoryBuffer buffer(text);
    std::istream stream(&buffer);
    pt::ptree tree;
    try {
        pt::read_json(stream, tree);
    } catch (const json_parser_error& e) {
        throw json_parser_error(e.message(), path, e.line()); // the stream reader knows no name
    }
    return tree;
}

std::string render(const pt::ptree& tree, const std::string& path) {
    std::ostringstream out;
    try {
        pt::write_json(out, tree, true);
    } catch (const json_parser_error& e) {
        throw json_parser_error(e.message(), path, e.line());
    }
    return out.str();
}

// Calls `visit` with each part of `name` between dots, empty parts included, while it returns
// true; returns whether every part was visited.
template <typename Visit>
bool forEachPart(const std::string& name, Visit visit) {
    return detail::forEachPathPart(
        name, [&visit](std::string_view part, bool) { return visit(std::string(part)); });
}

// A read-only property is no setting: the file neither keeps nor sets it.
bool isReadOnly(const PropertyBase& property) {
    const Constraints* constraints = property.value().constraints();
    return constraints != nullptr && constraints->readOnly;
}

} // namespace

ConfigFile::ConfigFile(std::string filePath) : path(std::move(filePath)) {}

void ConfigFile::write(const PropertyMap& properties) {
    pt::ptree tree;
    for (const auto& [name, property] : properties) {
        if (!isReadOnly(*property)) {
            writeProperty(tree, name, property);
        }
    }
    try {
        detail::replaceFile(path, render(tree, path));
    } catch (const detail::FileReplaceError& e) {
        throw json_parser_error(e.reason(), path, 0);
    }
}

void ConfigFile::read(PropertyMap& properties, const Applied& applied) {
    const pt::ptree tree = parseFile(path);
    for (auto& [name, property] : properties) {
        if (isReadOnly(*property)) {
            continue;
        }
        try {
            if (readProperty(tree, name, property) && applied) {
                applied(*property);
            }
        } catch (const std::invalid_argument& e) {
            // The value's text alone does not say where to look: name the file and the property.
            throw std::invalid_argument(path + ": property \"" + name + "\": " + e.what());
        }
    }
}

void writeProperty(pt::ptree& tree, const std::string& name,
                   const std::unique_ptr<PropertyBase>& property) {
    const std::string text = property->value().getAsString();
    if (name.empty()) {
        tree.put_value(text); // the top level itself, which JSON cannot give a text
        return;
    }
    // Each "." opens a nested object, as Boost's put would, but empty parts such as the one after
    // a trailing "." are keys too (Boost's path type cannot express them).
    pt::ptree* node = &tree;
    forEachPart(name, [&node](const std::string& key) {
        const auto found = node->find(key);
        node = found != node->not_found() ? &found->second
                                          : &node->push_back({key, pt::ptree()})->second;
        return true;
    });
    node->put_value(text);
}

namespace {

// The member reading gives the property `name`: the top-level one named exactly so, else for a
// dotted name the one reached through nested objects.
const pt::ptree* findMember(const pt::ptree& tree, const std::string& name) {
    // Among equal keys the ordered index keeps file order, so find() gives the first occurrence.
    const auto exact = tree.find(name);
    if (exact != tree.not_found()) {
        return &exact->second;
    }
    if (name.find('.') != std::string::npos) {
        const pt::ptree* node = &tree;
        const bool found = forEachPart(name, [&node](const std::string& key) {
            const auto child = node->find(key);
            if (child == node->not_found()) {
                return false;
            }
            node = &child->second;
            return true;
        });
        if (found) {
            return node;
        }
    }
    return nullptr;
}

} // namespace

bool readProperty(const pt::ptree& tree, const std::string& name,
                  std::unique_ptr<PropertyBase>& property) {
    if (const pt::ptree* member = findMember(tree, name)) {
        property->value().setFromString(member->data());
        return true;
    }
    logLine(LogKind::Warning, "failed to read property \"" + name + "\" from config file");
    return false;
}

namespace {

// JSON arrays reach the tree as members with empty keys.
bool isArray(const pt::ptree& node) { return !node.empty() && node.front().first.empty(); }

// Files every member below `node` that no setting used, and every key given twice.
void findUnused(const pt::ptree& node, const std::string& prefix,
                const std::set<const pt::ptree*>& used, ConfigFile::Findings& findings) {
    std::set<std::string> seen;
    for (const auto& [key, member] : node) {
        const std::string path = prefix.empty() ? key : prefix + "." + key;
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
    const pt::ptree tree = parseFile(path);
    Findings findings;
    findings.notAnObject = !tree.data().empty() || isArray(tree);
    if (findings.notAnObject) {
        return findings;
    }
    std::set<const pt::ptree*> used;
    for (const auto& [name, property] : properties) {
        const pt::ptree* member = findMember(tree, name);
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
