#include <qn/method.hpp>

namespace qn {

MethodBase::MethodBase() : Object(Type::Method) {}

MethodBase::~MethodBase() = default;

} // namespace qn
