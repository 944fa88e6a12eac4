// Crash-safe replacement of a whole file (internal to the library).
#pragma once

#include <stdexcept>
#include <string>

namespace qn::detail {

// Why a replacement failed: reason() is the bare text (kCannotOpenFile or kWriteError), what()
// "<path>: <reason>" with the path as given.
class FileReplaceError : public std::runtime_error {
public:
    FileReplaceError(const char* reason, const std::string& path);

    const char* reason() const noexcept { return reason_; }

private:
    const char* reason_;
};

// The text of a replacement that could not create its new file (missing or unwritable
// directory, a directory at the path).
extern const char* const kCannotOpenFile;
// The text of a replacement whose new contents could not be written, synced, closed or renamed.
extern const char* const kWriteError;

// Makes `contents` the whole content of the file at `path`. A symbolic link at `path` is
// followed, so its target is replaced and the link stays. The new contents are written and
// synced beside the file (unnamed where the file system allows, else under the temporary name
// "<file>.tmp.<pid>.<n>"), then renamed over it and the directory synced; an existing file's
// permission bits are kept, a new file's come from the umask. Before writing it removes the
// temporary files of writers whose process no longer exists.
// Throws FileReplaceError (kCannotOpenFile, kWriteError), or std::bad_alloc. On any failure the
// previous file is exactly as it was and this call leaves no file behind; a process killed
// while replacing leaves at most one temporary file, which the next replacement removes.
void replaceFile(const std::string& path, const std::string& contents);

} // namespace qn::detail
