/*
 * Gives an extension its plain behaviour: it offers no options, its hooks around loading,
 * describing, starting, stopping and exit do nothing, and the text for an unknown key comes from
 * the shared detail function.
 */
#include <qn/extension.hpp>

#include "strict_loading.hpp"

namespace qn {

ApplicationExtension::~ApplicationExtension() = default;

std::vector<ApplicationExtension::Option> ApplicationExtension::options() const { return {}; }

void ApplicationExtension::afterLoading(Application&, const Given&) {}

void ApplicationExtension::beforeDescribe(Application&, const Given&) {}

void ApplicationExtension::afterStart(Application&) {}

void ApplicationExtension::beforeStop(Application&) {}

void ApplicationExtension::atExit(Application&, int) {}

std::string ApplicationExtension::unknownKey(const std::string& key,
                                             const std::vector<std::string>& names) {
    return detail::unknownKey(key, names);
}

} // namespace qn
