// String-based path tests, directory creation and removal, path parts and filtered listings.
#pragma once

#include <qn/export.hpp>

#include <regex>
#include <string>
#include <vector>

namespace qn::filesystem {

/// The form of the entries that `filesInDirectory` returns. Any other value acts as `FileName`.
enum PathType : int {
    FullPath = 0, ///< the directory as given, "/", then the file name
    FileName = 1, ///< the file name alone
};

/// `true` when `path` names anything at all (symbolic links followed; a dangling link does not).
/// A missing path, or one with a leading element that is not a directory, is `false`; any other
/// failure to query it throws `boost::filesystem::filesystem_error`.
QN_API bool exists(const std::string& path);
/// `true` when `path` names a regular file (links followed); fails like `exists`.
QN_API bool isFile(const std::string& path);
/// `true` when `path` names a directory (links followed); fails like `exists`.
QN_API bool isDirectory(const std::string& path);

/// Creates the directory and every missing parent; `false` when it existed already.
/// Throws `boost::filesystem::filesystem_error` on any failure, the empty path included.
QN_API bool createDirectory(const std::string& path);
/// Removes `path` and everything below it; a symbolic link is removed, not its target.
/// `false` when nothing was there. Throws `boost::filesystem::filesystem_error` on failure,
/// leaving what was not yet removed.
QN_API bool removeAll(const std::string& path);

/// The last element of `path` ("." after a trailing "/", "/" for "/"). Never touches the disk.
QN_API std::string filename(const std::string& path);
/// Everything before the last element of `path` (its parent path). Never touches the disk.
QN_API std::string directory(const std::string& path);
/// The last element of `path` without its extension. Never touches the disk.
QN_API std::string basename(const std::string& path);
/// The extension of the last element of `path`, from its last "." on. Never touches the disk.
QN_API std::string extension(const std::string& path);

/// The regular files directly inside `directory` (links followed) whose whole name matches
/// `filter`, in the form `type` selects, sorted byte-wise.
/// Throws `std::invalid_argument` ("<directory> is not a directory.") when `directory` is not
/// one, and `boost::filesystem::filesystem_error` when it cannot be read.
QN_API std::vector<std::string> filesInDirectory(const std::string& directory, PathType type,
                                                 const std::regex& filter);

} // namespace qn::filesystem
