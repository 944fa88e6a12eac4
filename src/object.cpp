/*
 * Gives an object its kind, name and parent, and builds its path by climbing the parents.
 */
#include <qn/object.hpp>

#include "dotted_path.hpp"

namespace qn {

Object::Object(Type kind) : type(kind) {}

Object::Type Object::objectType() const { return type; }

std::string Object::name() const { return name_; }

void Object::setName(const std::string& name) { name_ = name; }

Object* Object::parent() const { return parent_; }

void Object::setParent(Object* parent) { parent_ = parent; }

// Recurses to the root, whose name comes first; the chain of parents must therefore end in null.
std::string Object::objectPath() const {
    if (parent_ == nullptr) {
        return name_;
    }
    std::string path = parent_->objectPath();
    detail::appendPathPart(path, name_);
    return path;
}

} // namespace qn
