/*
 * Remembers, for each property of a tree, its text before loading, the source that set it and its
 * text once loading ended. recordDefaults() starts afresh, recordSet() notes sources, and
 * recordLoaded() closes the loading; origin() then compares the current text with the closing one.
 * All of them reach entries through the property holding the datum, by a position guess first and
 * a hash index second.
 */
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
    // Climbs from the element to the root, then the names are joined in reverse: for "c" inside
    // "b" inside the root the chain is c, b and the path "b.c". Running out of parents means the
    // root is no owner.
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

template <typename Visit>
void forEachHeldProperty(const NodeBase& root, const Visit& visit) {
    forEachNode(root, [&visit](const std::string&, const std::string&, const NodeBase& node) {
        for (const auto& entry : node.properties()) {
            if (entry.second) {
                visit(*entry.second);
            }
        }
    });
}

void LoadRecord::recordDefaults(const NodeBase& root) {
    entries_.clear();
    index_.clear();
    next_ = 0;
    forEachHeldProperty(root, [this](const PropertyBase& property) {
        Entry& filed = entry(property, false);
        // A datum reached a second time through a link finds its entry already filled.
        if (!filed.defaultText) {
            filed.defaultText = readText(property);
        }
    });
    next_ = 0;
}

void LoadRecord::recordSet(const PropertyBase& property, ValueOrigin origin) {
    // Verified because this may run after loading, when another property may have taken the
    // address of a destroyed one.
    Entry& filed = entry(property, true);
    filed.origin = origin;
    // Set again once loading was over (the configuration file read anew): what it holds now is
    // what that source gave.
    if (filed.loaded) {
        filed.loadedText = readText(property);
    }
}

void LoadRecord::recordLoaded(const NodeBase& root) {
    // Back to the first entry, so that this walk's guesses line up with those of recordDefaults().
    next_ = 0;
    forEachHeldProperty(root, [this](const PropertyBase& property) {
        Entry& filed = entry(property, false);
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
    // If the file gave "5" and the text is now "7", the program changed it; set back to "5", it
    // counts as the file's again. Two unreadable texts compare equal, so the filed origin stands.
    if (current != filed->loadedText) {
        return ValueOrigin::Program;
    }
    return filed->origin;
}

namespace {

// A template because LoadRecord::Entry is private and cannot be named here.
template <typename Filed>
bool heldBy(const Filed& filed, const PropertyBase& holder) {
    return filed.parent == holder.parent() && filed.name == holder.name();
}

} // namespace

const LoadRecord::Entry* LoadRecord::find(const PropertyBase& property) const {
    const PropertyBase* holder = datumHolder(&property);
    const auto it = index_.find(holder);
    if (it == index_.end() || holder == nullptr || !heldBy(entries_[it->second], *holder)) {
        return nullptr;
    }
    return &entries_[it->second];
}

LoadRecord::Entry& LoadRecord::entry(const PropertyBase& property, bool verify) {
    const PropertyBase* holder = datumHolder(&property);
    std::size_t at = next_;
    bool made = false;
    // With `next_` at 1, asking for the second entry's property needs no hashing and moves `next_`
    // to 2; asking for the first one goes through the index and moves it back to 1.
    if (at >= entries_.size() || entries_[at].holder != holder) {
        const auto [it, inserted] = index_.try_emplace(holder, entries_.size());
        if (inserted) {
            entries_.emplace_back();
            entries_.back().holder = holder;
        }
        at = it->second;
        made = inserted;
    }
    next_ = at + 1;
    // This reference lasts only until another entry is added, since the vector may then move its
    // elements.
    Entry& filed = entries_[at];
    // Within one loading every entry is its property's: the tree is not changed meanwhile.
    if (holder != nullptr && (made || (verify && filed.loaded && !heldBy(filed, *holder)))) {
        // Starting over also clears `loaded`, so a property that replaced another counts as the
        // program's until recordLoaded() runs again.
        filed = Entry{};
        filed.holder = holder;
        filed.parent = holder->parent();
        filed.name = holder->name();
    }
    return filed;
}

} // namespace qn::detail
