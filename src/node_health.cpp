#include <qn/health.hpp>

#include "node_health.hpp"

#include <qn/node.hpp>
#include <qn/utility.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <stdexcept>

namespace qn {

namespace {

std::string perSecond(double rate) {
    char text[32];
    std::snprintf(text, sizeof text, "%.3g/s", rate);
    return text;
}

} // namespace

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
    health_->reported = HealthReport{health, health == Health::Ok ? std::string() : reason};
}

HealthReport NodeBase::health() const {
    std::vector<const RateExpectation*> expectations;
    HealthReport worst;
    {
        std::lock_guard<std::mutex> lock(health_->mutex);
        worst = health_->reported;
        expectations = health_->expectations;
    }
    for (const RateExpectation* expectation : expectations) {
        const std::optional<HealthReport> found = expectation->check();
        if (found && static_cast<int>(found->health) > static_cast<int>(worst.health)) {
            worst = *found;
        }
    }
    return worst;
}

RateExpectation::RateExpectation(NodeBase& node, std::string what, double rate, double tolerance)
    : node_(node), what_(std::move(what)), rate_(rate), tolerance_(tolerance) {
    if (!(rate > 0) || !std::isfinite(rate)) {
        throw std::invalid_argument("expected rate must be above 0, not " + toString(rate));
    }
    if (!(tolerance >= 0 && tolerance <= 1)) {
        throw std::invalid_argument("rate tolerance must be from 0 to 1, not " +
                                    toString(tolerance));
    }
    std::lock_guard<std::mutex> lock(node_.health_->mutex);
    node_.health_->expectations.push_back(this);
}

RateExpectation::~RateExpectation() {
    std::lock_guard<std::mutex> lock(node_.health_->mutex);
    auto& all = node_.health_->expectations;
    all.erase(std::remove(all.begin(), all.end(), this), all.end());
}

void RateExpectation::tick() {
    count_.fetch_add(1, std::memory_order_relaxed);
    last_.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
}

std::optional<HealthReport> RateExpectation::check() const {
    const Clock::time_point now = Clock::now();
    const auto window = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(std::max(1.0, 3.0 / rate_)));
    std::lock_guard<std::mutex> lock(mutex_);
    if (node_.state() != NodeBase::State::Running) {
        running_ = false;
        measured_.reset();
        return std::nullopt;
    }
    const unsigned long count = count_.load(std::memory_order_relaxed);
    if (!running_) {
        // The first look at a running node opens the first window.
        running_ = true;
        windowStart_ = now;
        windowCount_ = count;
        return std::nullopt;
    }
    if (now - windowStart_ >= window) {
        const std::chrono::duration<double> elapsed = now - windowStart_;
        measured_ = static_cast<double>(count - windowCount_) / elapsed.count();
        windowStart_ = now;
        windowCount_ = count;
    }
    const std::string expected = ", expected " + perSecond(rate_);
    const Clock::time_point last{Clock::duration(last_.load(std::memory_order_relaxed))};
    const Clock::time_point since = std::max(last, windowStart_ - window);
    if (measured_ && *measured_ == 0) {
        const std::chrono::duration<double> silent = now - since;
        char seconds[32];
        std::snprintf(seconds, sizeof seconds, "%.1f", silent.count());
        return HealthReport{Health::Degraded, "no " + what_ + " for " + seconds + " s" + expected};
    }
    if (measured_ && *measured_ < rate_ * (1 - tolerance_)) {
        return HealthReport{Health::Degraded, what_ + " at " + perSecond(*measured_) + expected};
    }
    return std::nullopt;
}

} // namespace qn
