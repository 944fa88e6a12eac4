#include <qn/message.hpp>

namespace qn {

MessageBase::MessageBase() = default;

MessageBase::~MessageBase() = default;

} // namespace qn
