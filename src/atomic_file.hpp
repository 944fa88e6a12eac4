// Crash-safe replacement of a whole file (internal to the library).
#pragma once

#include <stdexcept>
#include <string>

namespace qn::detail {

// Why a replacement failed: reason() is the bare text (kCannotOpenFile, kWriteError,
// kNotRegularFile, or the text for a link that cannot be written through), what()
// "<path>: <reason>" with the path as given.
class FileReplaceError : public std::runtime_error {
public:
    FileReplaceError(std::string reason, const std::string& path);

    const std::string& reason() const noexcept { return reason_; }

private:
    std::string reason_;
};

// The text of a replacement that could not create its new file (missing or unwritable
// directory, a directory at the path, a link that loops) or open the device or FIFO at the path
// (a FIFO nobody reads).
extern const char* const kCannotOpenFile;
// The text of a replacement whose new contents could not be written, synced, closed or renamed.
extern const char* const kWriteError;
// The text of a replacement refused because something else than a regular file, a directory, a
// character device or a FIFO is at the path (a socket, a block device).
extern const char* const kNotRegularFile;

// Makes `contents` the whole content of the file at `path`. A symbolic link at `path` is
// followed, so its target is replaced and the link stays; a link to nothing yet (dangling) has
// its target created, provided the target's directory exists (else FileReplaceError naming the
// target). The new contents are written and synced beside the file (unnamed where the file
// system allows, else under the temporary name "<file>.tmp.<pid>.<n>"), then renamed over it
// and the directory synced; an existing file's permission bits are kept, a new file's come from
// the umask. While it writes, the replacement holds an open file description lock on its
// temporary file; before writing it removes the temporary files that no writer holds locked,
// which killed writers left (a live writer's file is never removed, whatever its process id,
// PID namespace or host, where the file system shares locks between hosts).
//
// Only a regular file (or nothing) at the path is replaced. A character device or a FIFO takes
// `contents` written straight into it (a FIFO must have a reader, it is not waited for); a
// directory, socket or block device is refused. None of them is ever replaced or removed.
//
// Throws FileReplaceError, or std::bad_alloc. On any failure the previous file is exactly as it
// was and this call leaves no file behind; a process killed while replacing leaves at most one
// temporary file, which the next replacement removes.
void replaceFile(const std::string& path, const std::string& contents);

} // namespace qn::detail
