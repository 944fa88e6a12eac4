// The one way the library creates directories (internal).
#pragma once

#include <string>

namespace qn::detail {

// Creates `directory` and every missing directory above it, one level at a time, each new one
// with mode 0700 (its owner's alone, as a program's per-user configuration and its drawings
// should be); what exists already is left as it is, whatever it is. The empty path creates
// nothing. Throws boost::filesystem::filesystem_error for the first level that cannot be made
// (naming it, with the system's reason); the levels made before it stay.
void createMissingDirectories(const std::string& directory);

// createMissingDirectories for the directory that holds `file`.
void createDirectoriesFor(const std::string& file);

} // namespace qn::detail
