#include <qn/input.hpp>

#include <qn/trace.hpp>

namespace qn {

InputBase::InputBase() : Object(Type::Input) {}

InputBase::~InputBase() { detail::releasePortTrace(trace_); }

QueuedPort::~QueuedPort() = default;

} // namespace qn
