// A node's health beside its lifecycle state: ok, degraded or failed, with a reason; and the
// rate a node expects its messages at.
#pragma once

#include <qn/export.hpp>

#include <memory>
#include <optional>
#include <string>

namespace qn {

class NodeBase;

namespace detail {
class RateWatch;
} // namespace detail

/// How well a node does its work, beside its lifecycle state.
enum class Health : int {
    Ok = 0,       ///< working as it should
    Degraded = 1, ///< working, but not as it should (too slow, messages missing)
    Failed = 2    ///< not working
};

/// "ok", "degraded" or "failed"; "unknown" for any other value.
QN_API std::string healthName(Health health);

/// A node's health and why.
struct HealthReport {
    Health health = Health::Ok; ///< the worst of what was reported and expected
    std::string reason;         ///< empty when ok
};

/// The rate at which a node expects messages it counts itself: while the node runs, its health
/// is degraded when they stop or come slower than `rate` less `tolerance` (a fraction: 0.2
/// accepts 80 % of the rate), and ok again when they come back. For the messages of one input,
/// `qn::InputBase::expectRate` does the same with no code in the handler; this is for what a node
/// counts otherwise (the frames a driver delivers, the results of a computation). The node calls
/// `tick()` for each:
/// @code
/// qn::RateExpectation framesRate_{*this, "frames", 30.0, 0.2};
/// // for each frame:
/// framesRate_.tick();
/// @endcode
/// A member of the node it watches, which it must not outlive (a member does not).
class QN_API RateExpectation {
public:
    /// Throws `std::invalid_argument` for a rate that is not a finite number above 0 ("expected
    /// rate must be a finite number above 0, not 0") or a tolerance outside 0 to 1, 1 excluded
    /// ("rate tolerance must be at least 0 and below 1, not 1.5").
    RateExpectation(NodeBase& node, std::string what, double rate, double tolerance);
    ~RateExpectation();
    RateExpectation(const RateExpectation&) = delete;
    RateExpectation& operator=(const RateExpectation&) = delete;

    /// One message arrived. Any thread; two relaxed atomic operations and a clock reading.
    void tick();

    /// Degraded with its reason ("frames at 12.5/s, expected 30/s", "no frames for 2.0 s,
    /// expected 30/s"), or nothing while the messages come as expected. The rate is measured
    /// over windows of at least a second (and three periods); the first window after the node
    /// starts running tells nothing. Any thread.
    std::optional<HealthReport> check() const;

private:
    NodeBase& node_;
    std::string what_;
    std::unique_ptr<detail::RateWatch> watch_;
};

} // namespace qn
