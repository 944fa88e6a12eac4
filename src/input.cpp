#include <qn/input.hpp>

namespace qn {

InputBase::InputBase() : Object(Type::Input) {}

InputBase::~InputBase() = default;

} // namespace qn
