// Internal: the description and display name that ports, methods and properties carry.
// Included by <qn/property.hpp> and <qn/typed_ports.hpp>; never include it directly.
#pragma once

#if !defined(QN_PROPERTY_HPP_) && !defined(QN_TYPED_PORTS_HPP_)
#error "qn/detail/described.hpp is internal: include <qn/property.hpp> or <qn/typed.hpp> instead"
#endif

#include <string>
#include <utility>

namespace qn {
namespace detail {

/// `Base` with a description and a display name kept as plain data: set while the node is
/// built, read by anyone, not locked. Where `Base` declares these four operations virtual, the
/// ones here implement them.
template <class Base>
class Described : public Base {
public:
    /// Free text describing the element.
    std::string description() const { return description_; }
    /// Replaces the description.
    void setDescription(const std::string& description) { description_ = description; }
    /// A name for display to people.
    std::string displayName() const { return displayName_; }
    /// Replaces the display name.
    void setDisplayName(const std::string& displayName) { displayName_ = displayName; }

protected:
    Described(std::string description, std::string displayName)
        : description_(std::move(description)), displayName_(std::move(displayName)) {}

private:
    std::string description_;
    std::string displayName_;
};

} // namespace detail
} // namespace qn
