// The per-user standard directories of a Unix desktop and the location of the running program.
#pragma once

#include <qn/export.hpp>

#include <string>

/// None of these functions creates or checks a directory, and none keeps state. They read the
/// environment with `getenv`, so they must not race with a thread that changes it.
namespace qn::filesystem {

/// The value of "HOME", or "/" when it is not set.
QN_API std::string homeDirectory();
/// The absolute path of the running executable (the target of "/proc/self/exe", at most 1023
/// bytes); the empty string when that link cannot be read.
QN_API std::string executablePath();
/// The parent path of `executablePath()`.
QN_API std::string executableDirectory();
/// "XDG_DATA_HOME" when set (even to the empty string), else `homeDirectory()` + "/.local/share".
QN_API std::string dataDirectory();
/// "XDG_CONFIG_HOME" when set (even to the empty string), else `homeDirectory()` + "/.config".
QN_API std::string configDirectory();
/// "XDG_CACHE_HOME" when set (even to the empty string), else `homeDirectory()` + "/.cache".
QN_API std::string cacheDirectory();

} // namespace qn::filesystem
