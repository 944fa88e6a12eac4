/*
 * Tags methods as Type::Method and gives them empty description and display name texts.
 */
#include <qn/method.hpp>

namespace qn {

MethodBase::MethodBase() : Object(Type::Method) {}

MethodBase::~MethodBase() = default;

std::string MethodBase::description() const { return {}; }

std::string MethodBase::displayName() const { return {}; }

} // namespace qn
