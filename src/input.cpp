#include <qn/input.hpp>

namespace qn {

InputBase::InputBase() : Object(Type::Input) {}

InputBase::~InputBase() = default;

QueuedPort::~QueuedPort() = default;

} // namespace qn
