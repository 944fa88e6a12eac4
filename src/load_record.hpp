// What loading did to each property of a tree: its text before loading and which source set it
// (internal to the library).
#pragma once

#include <qn/describe.hpp>
#include <qn/node.hpp>
#include <qn/property.hpp>

#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace qn::detail {

// The dotted path of `element` below `root`, or nullopt when `root` is not one of its owners.
// An element that is `root` itself has the empty path.
std::optional<std::string> pathBelow(const Object& element, const NodeBase& root);

// Filled by the application while it loads, read when the tree is described. Every property is
// filed under the property holding its datum, so a published link and the child's own property
// share one entry. Not locked: loading and describing run on the controlling thread.
class LoadRecord {
public:
    // Files the current text of every property of the tree as its default, forgetting what was
    // filed before. A property whose text cannot be read gets no default.
    void recordDefaults(const NodeBase& root);
    // Files `origin` for the datum `property` reaches; a later source overrides an earlier one.
    void recordSet(const PropertyBase& property, ValueOrigin origin);
    // Files the text every property has once loading is over; a later change makes it the
    // program's.
    void recordLoaded(const NodeBase& root);

    // The text before loading, when it was filed.
    std::optional<std::string> defaultText(const PropertyBase& property) const;
    // Where the value of `property`, whose text is now `current`, came from.
    ValueOrigin origin(const PropertyBase& property,
                       const std::optional<std::string>& current) const;

private:
    struct Entry {
        const PropertyBase* holder = nullptr;
        // Who held the datum when it was filed, checked on every look-up once loading is over,
        // so a property that took the address of a destroyed one is not taken for it.
        const Object* parent = nullptr;
        std::string name;
        std::optional<std::string> defaultText;
        std::optional<std::string> loadedText;
        bool loaded = false;
        ValueOrigin origin = ValueOrigin::Default;
    };

    const Entry* find(const PropertyBase& property) const;
    // The entry of the datum `property` reaches, made when there is none; with `verify`, one
    // filed for another property at the same address is made anew.
    Entry& entry(const PropertyBase& property, bool verify);

    // In the order of the walk that filed them; each phase of loading meets them in that order
    // again, so the entry after the last one used is tried before the index.
    std::vector<Entry> entries_;
    std::unordered_map<const PropertyBase*, std::size_t> index_;
    std::size_t next_ = 0;
};

// Describes `root` with what `record` says about loading; without a record every origin is
// `Default` and every default the current text.
TreeDescription describeTree(const NodeBase& root, const LoadRecord* record);

} // namespace qn::detail
