#include "load_record.hpp"

#include "propertylink.hpp"
#include "tree_walk.hpp"

#include <exception>
#include <vector>

namespace qn::detail {

namespace {

std::optional<std::string> readText(const PropertyBase& property) {
    try {
        return property.value().getAsString();
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

} // namespace

std::optional<std::string> pathBelow(const Object& element, const NodeBase& root) {
    const Object* const top = &root;
    std::vector<const Object*> chain;
    for (const Object* at = &element; at != top; at = at->parent()) {
        if (at == nullptr) {
            return std::nullopt;
        }
        chain.push_back(at);
    }
    std::string path;
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
        appendPathPart(path, (*it)->name());
    }
    return path;
}

void LoadRecord::recordDefaults(const NodeBase& root) {
    entries_.clear();
    forEachProperty(root, [this](const std::string&, const PropertyBase& property) {
        Entry& filed = entry(property);
        if (!filed.defaultText) {
            filed.defaultText = readText(property);
        }
    });
}

void LoadRecord::recordSet(const PropertyBase& property, ValueOrigin origin) {
    Entry& filed = entry(property);
    filed.origin = origin;
    // Set again once loading was over (the configuration file read anew): what it holds now is
    // what that source gave.
    if (filed.loaded) {
        filed.loadedText = readText(property);
    }
}

void LoadRecord::recordLoaded(const NodeBase& root) {
    forEachProperty(root, [this](const std::string&, const PropertyBase& property) {
        Entry& filed = entry(property);
        filed.loadedText = readText(property);
        filed.loaded = true;
    });
}

std::optional<std::string> LoadRecord::defaultText(const PropertyBase& property) const {
    const Entry* filed = find(property);
    return filed ? filed->defaultText : std::nullopt;
}

ValueOrigin LoadRecord::origin(const PropertyBase& property,
                               const std::optional<std::string>& current) const {
    const Entry* filed = find(property);
    if (filed == nullptr || !filed->loaded) {
        // Not there when loading ended: whatever it holds, the program gave it.
        return ValueOrigin::Program;
    }
    if (current != filed->loadedText) {
        return ValueOrigin::Program;
    }
    return filed->origin;
}

const LoadRecord::Entry* LoadRecord::find(const PropertyBase& property) const {
    const PropertyBase* holder = datumHolder(&property);
    const auto it = entries_.find(holder);
    if (it == entries_.end() || holder == nullptr || it->second.path != holder->objectPath()) {
        return nullptr;
    }
    return &it->second;
}

LoadRecord::Entry& LoadRecord::entry(const PropertyBase& property) {
    const PropertyBase* holder = datumHolder(&property);
    Entry& filed = entries_[holder];
    const std::string path = holder != nullptr ? holder->objectPath() : std::string();
    if (filed.path != path) {
        filed = Entry{};
        filed.path = path;
    }
    return filed;
}

} // namespace qn::detail
