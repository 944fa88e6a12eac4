#include <qn/extension.hpp>

namespace qn {

ApplicationExtension::~ApplicationExtension() = default;

std::vector<ApplicationExtension::Option> ApplicationExtension::options() const { return {}; }

void ApplicationExtension::afterLoading(Application&, const Given&) {}

void ApplicationExtension::beforeDescribe(Application&, const Given&) {}

void ApplicationExtension::afterStart(Application&) {}

void ApplicationExtension::beforeStop(Application&) {}

void ApplicationExtension::atExit(Application&, int) {}

} // namespace qn
