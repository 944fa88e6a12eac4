// Where a run may make the directory of its configuration file (internal).
//
// A program's first run writes its configuration file, usually below the user's configuration
// directory. It makes the missing levels only below a home or configuration directory that
// exists: with HOME unset, or naming a directory that does not exist, the path would otherwise be
// made from the root of the file system down.
#pragma once

#include <stdexcept>
#include <string>

namespace qn::detail {

// A failure of what the program needs around it, not of its settings (exec() exits with 1).
class RunFailure : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Empty when a run may write `file`: its directory exists, or its missing levels lie below an
// existing home directory ($HOME, not the root directory) or configuration directory
// ($XDG_CONFIG_HOME). Otherwise why not, as a phrase ("HOME is not set", "the home directory
// /home/u does not exist").
std::string whyNoConfigDirectory(const std::string& file);

// Makes the missing levels of the directory of `file` (each its owner's alone). Throws
// RunFailure naming the level that could not be made and the system's reason.
void makeConfigDirectory(const std::string& file);

} // namespace qn::detail
