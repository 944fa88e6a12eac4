/*
 * Creates an input's rate watch on the first expectRate() call and shares it through one atomic
 * pointer; later calls update that watch, and the destructor deletes it.
 */
#include <qn/input.hpp>

#include <qn/trace.hpp>

#include "rate_watch.hpp"

#include <memory>

namespace qn {

InputBase::InputBase() : Object(Type::Input) {}

InputBase::~InputBase() {
    detail::releasePortTrace(trace_);
    delete rate_.load(std::memory_order_acquire);
}

void InputBase::expectRate(double rate, double tolerance) {
    if (detail::RateWatch* watch = rate_.load(std::memory_order_acquire)) {
        watch->expect(rate, tolerance);
        return;
    }
    auto made = std::make_unique<detail::RateWatch>(rate, tolerance);
    detail::RateWatch* expected = nullptr;
    // On failure `expected` receives the other thread's pointer, and `made` still owns this one
    // and frees it on return.
    if (rate_.compare_exchange_strong(expected, made.get(), std::memory_order_acq_rel)) {
        made.release();
    } else {
        expected->expect(rate, tolerance); // another thread made it meanwhile
    }
}

QueuedPort::~QueuedPort() = default;

bool QueuedPort::atRest(unsigned long& received) const {
    received = 0;
    return size() == 0;
}

} // namespace qn
