// Properties that may change while their node runs, and the point where the node takes them.
#pragma once

#include <qn/export.hpp>
#include <qn/property.hpp>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace qn {

/// Where a node takes the changes made to its live properties while it runs: a lock that the
/// node's thread holds while it works (one run of a periodic activity, one message of a
/// worker, which `qn::Activity` does for its function) and releases in between, so a change
/// lands between two pieces of work and never in the middle of one.
///
/// A node whose thread is not an activity holds `workLock()` itself around each piece of work
/// that reads its live data.
class QN_API LiveSettings {
public:
    LiveSettings();
    ~LiveSettings();
    LiveSettings(const LiveSettings&) = delete;
    LiveSettings& operator=(const LiveSettings&) = delete;

    /// Runs `change` on the calling thread while the node's thread is between two pieces of
    /// work (waiting for the one running now), and returns what it returned. Any thread but the
    /// node's own while it works; exceptions of `change` pass through.
    std::string apply(const std::function<std::string()>& change);

    /// The lock the node's thread holds while it works.
    std::mutex& workLock() { return lock_; }
    /// Whether a live property takes its changes here (so the lock is worth taking); fixed
    /// once the node is built.
    bool inUse() const { return used_.load(std::memory_order_relaxed); }

private:
    friend class LiveProperty;
    std::mutex lock_;
    std::atomic<bool> used_{false};
};

/// A property that may be set while its node runs; see `qn::live`. Forwards everything to the
/// property it wraps, whose value, description and signals are its own.
class QN_API LiveProperty final : public PropertyBase {
public:
    /// Wraps `property` (not null: `std::invalid_argument` otherwise); `point` null means that
    /// the property's functions are safe from any thread and a change is made at once.
    LiveProperty(std::unique_ptr<PropertyBase> property, LiveSettings* point);
    ~LiveProperty() override;

    /// The wrapped property's value.
    ValueBase& value() override;
    /// The wrapped property's value, read-only.
    const ValueBase& value() const override;
    /// The wrapped property's description.
    std::string description() const override;
    /// Replaces the wrapped property's description.
    void setDescription(const std::string& description) override;
    /// The wrapped property's display name.
    std::string displayName() const override;
    /// Replaces the wrapped property's display name.
    void setDisplayName(const std::string& displayName) override;

    /// Sets the value from `text` where the node takes changes (see `LiveSettings::apply`), or
    /// at once, and returns the text the value then gives (a setter may adjust it). Throws what
    /// `setFromString` throws, the datum unchanged. Any thread but the node's own.
    std::string setWhileRunning(const std::string& text);

private:
    void nameWrapped() const;

    std::unique_ptr<PropertyBase> property_;
    LiveSettings* point_;
};

/// Marks `property` settable while its node runs: a change from outside (the control endpoint)
/// is made while `point` (`qn::Activity::liveSettings()`) lets it, between two runs or two
/// messages:
/// @code
/// addProperty("gain", qn::live(qn::bindProperty(gain_, "gain", qn::range(0.0, 8.0)),
///                              worker_.liveSettings()));
/// @endcode
/// `point` must outlive the property (an activity of the same node, declared as its last
/// member, does). Every property not marked is refused while the tree runs.
QN_API std::unique_ptr<PropertyBase> live(std::unique_ptr<PropertyBase> property,
                                          LiveSettings& point);

/// Marks `property` settable while its node runs, at once: for a property whose getter and
/// setter are safe from any thread (over a `std::atomic`, as an activity's rate property is).
QN_API std::unique_ptr<PropertyBase> live(std::unique_ptr<PropertyBase> property);

/// The `LiveProperty` that `property` is or reaches through published links, or null when it
/// is not live.
QN_API LiveProperty* liveProperty(PropertyBase& property);

} // namespace qn
