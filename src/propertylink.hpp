// A property that owns nothing and forwards everything to another property (internal).
#pragma once

#include <qn/node.hpp>
#include <qn/property.hpp>

#include <string>

namespace qn {

namespace detail {
class NodePublishing;
} // namespace detail

/// Forwards value, description and display name to `target`; keeps only its own identity.
///
/// The target must outlive the link: whoever makes a link withdraws it before its target goes
/// (the publications of a node do so when the child announces the removal).
class PropertyLink final : public PropertyBase {
public:
    explicit PropertyLink(PropertyBase* target);
    ~PropertyLink() override;

    ValueBase& value() override;
    const ValueBase& value() const override;
    std::string description() const override;
    void setDescription(const std::string& description) override;
    std::string displayName() const override;
    void setDisplayName(const std::string& displayName) override;

    PropertyBase* target() const { return target_; }
    /// Forwards to `target` from now on (a publication whose target was replaced under it).
    void retarget(PropertyBase* target) { target_ = target; }

private:
    friend class detail::NodePublishing;

    PropertyBase* target_;
    // Where the link is held, kept with the link rather than in a table of the node: the node
    // that stored it in its map (null once it has left that map), the name it is stored under
    // (its own name stays empty), and the publication that made it, if one did.
    NodeBase* holder_ = nullptr;
    std::string heldName_;
    NodeBase::PropertyPublisher* publisher_ = nullptr;
    // The publication's other links, before and after this one.
    PropertyLink* previousOfPublisher_ = nullptr;
    PropertyLink* nextOfPublisher_ = nullptr;
};

namespace detail {

// The property that holds the datum `property` reaches: itself, or the end of its chain of
// links. Null for null.
const PropertyBase* datumHolder(const PropertyBase* property);

} // namespace detail

} // namespace qn
