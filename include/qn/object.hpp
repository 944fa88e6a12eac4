// Identity of every graph element: its kind, its name, its owner and its dotted path.
#pragma once

#include <qn/export.hpp>

#include <string>

namespace qn {

/// The identity record shared by nodes, inputs, outputs, properties and methods.
///
/// Plain and non-polymorphic: elements are always deleted through their own element class.
/// The owning node sets the name and the parent when the element is added; nothing locks, so
/// renaming or re-parenting while another thread reads is a data race.
class QN_API Object {
public:
    /// The kind of an element, fixed at construction.
    enum class Type : int { Node = 0, Input = 1, Output = 2, Property = 3, Method = 4 };

    /// Stores the kind; the name is empty and the parent null.
    explicit Object(Type type);

    /// The kind given at construction.
    Type objectType() const;

    /// A copy of the element's name within its owner (empty until the owner sets it).
    std::string name() const;
    /// Replaces the name; any text is accepted, including the empty one and dotted ones.
    void setName(const std::string& name);

    /// The owning node, or null for a root or an element not yet added.
    Object* parent() const;
    /// Replaces the owner pointer (non-owning, unchecked).
    void setParent(Object* parent);

    /// The names from the topmost owner down to this element, joined with ".".
    ///
    /// Owners whose accumulated path is empty add neither a name nor a separator, so the
    /// unnamed root of a tree does not appear. Computed anew on every call.
    std::string objectPath() const;

private:
    Type type;
    std::string name_;
    Object* parent_ = nullptr;
};

} // namespace qn
