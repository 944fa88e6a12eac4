#include <qn/input.hpp>

#include <qn/trace.hpp>

namespace qn {

InputBase::InputBase() : Object(Type::Input) {}

InputBase::~InputBase() { detail::releasePortTrace(trace_); }

QueuedPort::~QueuedPort() = default;

bool QueuedPort::atRest(unsigned long& received) const {
    received = 0;
    return size() == 0;
}

} // namespace qn
