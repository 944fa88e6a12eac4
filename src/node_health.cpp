/*
 * Answers how a node is doing by combining what was last reported for it with what its rate
 * watches find. A new report overwrites the previous one, while findings from rate expectations
 * and input watches are worked out afresh on each health() call and not stored. Expectations enrol
 * with their node on construction and leave on destruction; the node's health mutex guards both
 * that list and the stored report.
 */
#include <qn/health.hpp>

#include "node_health.hpp"
#include "rate_watch.hpp"

#include <qn/node.hpp>
#include <qn/utility.hpp>

#include <algorithm>

namespace qn {

std::string healthName(Health health) {
    switch (health) {
    case Health::Ok:
        return "ok";
    case Health::Degraded:
        return "degraded";
    case Health::Failed:
        return "failed";
    }
    return "unknown";
}

void NodeBase::reportHealth(Health health, const std::string& reason) {
    std::lock_guard<std::mutex> lock(health_->mutex);
    // An Ok report drops its reason, so no leftover text appears beside a good state.
    health_->reported = HealthReport{health, health == Health::Ok ? std::string() : reason};
}

namespace {

void keepWorse(HealthReport& worst, HealthReport found) {
    // Strictly greater, so a tie keeps what came first: a reported Degraded is not replaced by a
    // Degraded finding. This needs the numeric values of Health to rise with severity.
    if (static_cast<int>(found.health) > static_cast<int>(worst.health)) {
        worst = std::move(found);
    }
}

} // namespace

HealthReport NodeBase::health() const {
    std::vector<const RateExpectation*> expectations;
    HealthReport worst;
    {
        std::lock_guard<std::mutex> lock(health_->mutex);
        worst = health_->reported;
        expectations = health_->expectations;
    }
    for (const RateExpectation* expectation : expectations) {
        if (std::optional<HealthReport> found = expectation->check()) {
            keepWorse(worst, std::move(*found));
        }
    }
    // The inputs' own expectations; the node's inputs are not added or removed while it runs.
    const bool running = state() == State::Running;
    for (const auto& [name, input] : inputs_) {
        if (detail::RateWatch* watch = input->rate_.load(std::memory_order_acquire)) {
            if (const auto finding = watch->judge(running)) {
                keepWorse(worst, HealthReport{Health::Degraded, "input \"" + name + "\": " +
                                                                    finding->reason("messages")});
            }
        }
    }
    return worst;
}

RateExpectation::RateExpectation(NodeBase& node, std::string what, double rate, double tolerance)
    : node_(node), what_(std::move(what)),
      watch_(std::make_unique<detail::RateWatch>(rate, tolerance)) {
    std::lock_guard<std::mutex> lock(node_.health_->mutex);
    // The node keeps a bare pointer and the destructor locks the node's mutex, so the node must
    // outlive this object.
    node_.health_->expectations.push_back(this);
}

RateExpectation::~RateExpectation() {
    std::lock_guard<std::mutex> lock(node_.health_->mutex);
    auto& all = node_.health_->expectations;
    all.erase(std::remove(all.begin(), all.end(), this), all.end());
}

void RateExpectation::tick() { watch_->tick(); }

std::optional<HealthReport> RateExpectation::check() const {
    const auto finding = watch_->judge(node_.state() == NodeBase::State::Running);
    if (!finding) {
        return std::nullopt;
    }
    return HealthReport{Health::Degraded, finding->reason(what_)};
}

} // namespace qn
