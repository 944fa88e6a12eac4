#include "configfile.hpp"

#include "atomic_file.hpp"
#include "config_reading.hpp"
#include "dotted_path.hpp"

#include <qn/log.hpp>

#include <boost/filesystem/operations.hpp>
#include <boost/property_tree/json_parser.hpp>

#include <iterator>
#include <stdexcept>
#include <string_view>
#include <utility>

namespace qn {

namespace {

namespace pt = boost::property_tree;
using pt::json_parser::json_parser_error;

// The text of the property `name`; a value that has none is named with the file and the
// property, in the exception type the value threw.
std::string textOf(const std::string& name, const PropertyBase& property, const std::string& path) {
    const std::string where = path + ": property \"" + name + "\": ";
    try {
        return property.value().getAsString();
    } catch (const std::out_of_range& e) {
        if (const auto* choice = dynamic_cast<const EnumValue*>(&property.value())) {
            throw std::out_of_range(where + "value " + std::to_string(choice->get()) +
                                    " is not among its choices");
        }
        throw std::out_of_range(where + e.what());
    } catch (const std::invalid_argument& e) {
        throw std::invalid_argument(where + e.what());
    }
}

// Puts `text` into the tree at the dotted path `name`.
void putText(pt::ptree& tree, const std::string& name, const std::string& text);

// Calls `visit` with each part of `name` between dots, empty parts included, while it returns
// true; returns whether every part was visited.
template <typename Visit>
bool forEachPart(const std::string& name, Visit visit) {
    return detail::forEachPathPart(
        name, [&visit](std::string_view part, bool) { return visit(std::string(part)); });
}

// The line for a property the file does not name.
void reportMissing(const std::string& name) {
    logLine(LogKind::Warning, "failed to read property \"" + name + "\" from config file");
}

} // namespace

bool detail::isReadOnly(const PropertyBase& property) {
    const Constraints* constraints = property.value().constraints();
    return constraints != nullptr && constraints->readOnly;
}

bool detail::configFileMissing(const std::string& path) {
    namespace fs = boost::filesystem;
    const fs::file_type own = fs::symlink_status(path).type();
    return own == fs::file_not_found ||
           (own == fs::symlink_file && fs::status(path).type() == fs::file_not_found);
}

ConfigFile::ConfigFile(std::string filePath) : path(std::move(filePath)) {}

void ConfigFile::write(const PropertyMap& properties) {
    pt::ptree tree;
    for (const auto& [name, property] : properties) {
        if (!property || detail::isReadOnly(*property)) {
            continue;
        }
        const std::string text = textOf(name, *property, path);
        detail::refuseUnreadable(name, "name", name, path);
        detail::refuseUnreadable(name, "text", text, path);
        putText(tree, name, text);
    }
    try {
        detail::replaceFile(path, detail::renderConfig(tree, path));
    } catch (const detail::FileReplaceError& e) {
        throw json_parser_error(e.reason(), path, 0);
    }
}

ConfigFile::Contents ConfigFile::load() const { return detail::readConfigContents(path); }

void ConfigFile::read(PropertyMap& properties, const Applied& applied) {
    read(properties, load(), applied);
}

void ConfigFile::read(PropertyMap& properties, const Contents& contents, const Applied& applied) {
    if (contents.givesNothing) {
        return; // nothing to set, and nothing missing to report
    }
    detail::MemberFinder finder(contents.tree);
    for (auto& [name, property] : properties) {
        if (!property || detail::isReadOnly(*property)) {
            continue;
        }
        const pt::ptree* member = finder.find(name);
        if (member == nullptr) {
            reportMissing(name);
            continue;
        }
        try {
            property->value().setFromString(member->data());
            if (applied) {
                applied(*property);
            }
        } catch (const std::invalid_argument& e) {
            // The value's text alone does not say where to look: name the file and the property.
            throw std::invalid_argument(path + ": property \"" + name + "\": " + e.what());
        }
    }
}

void ConfigFile::read(PropertyMap& properties, const Contents& contents, const Findings& found,
                      const Applied& applied) {
    if (contents.givesNothing) {
        return;
    }
    // The settings stand in map order, as the properties do.
    std::size_t next = 0;
    for (auto& [name, property] : properties) {
        const Setting* setting = nullptr;
        if (property && next < found.settings.size() &&
            found.settings[next].property == property.get()) {
            setting = &found.settings[next++];
        }
        if (!property || detail::isReadOnly(*property)) {
            continue;
        }
        if (setting == nullptr) {
            reportMissing(name);
            continue;
        }
        try {
            property->value().setFromString(setting->text);
        } catch (const std::invalid_argument& e) {
            throw std::invalid_argument(path + ": property \"" + name + "\": " + e.what());
        }
        if (applied) {
            applied(*property);
        }
    }
}

namespace {

void putText(pt::ptree& tree, const std::string& name, const std::string& text) {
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

} // namespace

const pt::ptree* detail::findMember(const pt::ptree& tree, const std::string& name) {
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

detail::MemberFinder::MemberFinder(const pt::ptree& tree)
    : tree_(tree), top_(tree.ordered_begin()) {}

const pt::ptree* detail::MemberFinder::seek(const pt::ptree& node, Cursor& at,
                                            std::string_view key) {
    // The keys passed so far are all below the last one passed; a key not above that one is
    // asked out of order, and looked up instead.
    if (at != node.ordered_begin() && !(std::string_view(std::prev(at)->first) < key)) {
        const auto found = node.find(std::string(key));
        return found != node.not_found() ? &found->second : nullptr;
    }
    while (at != node.not_found() && std::string_view(at->first) < key) {
        ++at;
    }
    // Among equal keys the ordered index keeps file order: this is the first occurrence.
    return at != node.not_found() && at->first == key ? &at->second : nullptr;
}

const pt::ptree* detail::MemberFinder::find(const std::string& name) {
    if (const pt::ptree* exact = seek(tree_, top_, name)) {
        return exact;
    }
    const std::size_t lastDot = name.rfind('.');
    if (lastDot == std::string::npos) {
        return nullptr;
    }
    // Names of one object follow one another in a map: its path is followed once for them all.
    const std::string_view path(name.data(), lastDot);
    if (!pathKnown_ || path != path_) {
        path_.assign(path);
        pathKnown_ = true;
        parent_ = &tree_;
        detail::forEachPathPart(path, [this](std::string_view key, bool) {
            const auto child = parent_->find(std::string(key));
            parent_ = child != parent_->not_found() ? &child->second : nullptr;
            return parent_ != nullptr;
        });
        cursor_ = parent_ != nullptr
                      ? &cursors_.try_emplace(parent_, parent_->ordered_begin()).first->second
                      : nullptr;
    }
    if (parent_ == nullptr) {
        return nullptr;
    }
    return seek(*parent_, *cursor_, std::string_view(name).substr(lastDot + 1));
}

} // namespace qn
