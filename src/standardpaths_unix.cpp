/*
 * Finds the user's directories from environment variables, with fallbacks under the home
 * directory, and the running program's path from the kernel's link to it.
 */
#include <qn/standardpaths.hpp>

#include "os_calls.hpp"

#include <qn/filesystem.hpp>

#include <unistd.h>

#include <cstdlib>

namespace qn::filesystem {

namespace {

// A variable set to the empty string counts as set: the user asked for that value.
std::string fromEnvironment(const char* variable, const char* suffix) {
    if (const char* value = detail::osCalls().getenv(variable)) {
        return value;
    }
    // With HOME as "/home/user" and XDG_CONFIG_HOME unset, the configuration directory is
    // "/home/user/.config".
    return homeDirectory() + suffix;
}

} // namespace

std::string homeDirectory() {
    const char* home = detail::osCalls().getenv("HOME");
    return home ? home : "/";
}

std::string executablePath() {
    char buffer[1024];
    const ssize_t length = detail::osCalls().readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    // A failed read gives an empty path, not an exception.
    if (length < 0) {
        return {};
    }
    // readlink() writes no terminating zero, so the string is built from the returned length.
    return std::string(buffer, static_cast<std::size_t>(length));
}

std::string executableDirectory() { return directory(executablePath()); }

std::string dataDirectory() { return fromEnvironment("XDG_DATA_HOME", "/.local/share"); }

std::string configDirectory() { return fromEnvironment("XDG_CONFIG_HOME", "/.config"); }

std::string cacheDirectory() { return fromEnvironment("XDG_CACHE_HOME", "/.cache"); }

} // namespace qn::filesystem
