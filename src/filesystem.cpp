/*
 * Wraps Boost.Filesystem behind functions that take and return plain strings, and adds a sorted,
 * filtered listing of the files in one directory.
 */
#include <qn/filesystem.hpp>

#include <boost/filesystem.hpp>

#include <algorithm>
#include <stdexcept>

namespace fs = boost::filesystem;

namespace qn::filesystem {

bool exists(const std::string& path) { return fs::exists(path); }

bool isFile(const std::string& path) { return fs::is_regular_file(path); }

bool isDirectory(const std::string& path) { return fs::is_directory(path); }

// Makes missing parents too; a directory that exists already gives false, which is not a failure.
bool createDirectory(const std::string& path) { return fs::create_directories(path); }

// The count of removed entries is zero when nothing was there, so false means there was nothing to
// remove.
bool removeAll(const std::string& path) { return fs::remove_all(path) > 0; }

std::string filename(const std::string& path) { return fs::path(path).filename().string(); }

std::string directory(const std::string& path) { return fs::path(path).parent_path().string(); }

// Only the last extension is dropped: "a.tar.gz" gives "a.tar".
std::string basename(const std::string& path) { return fs::path(path).stem().string(); }

std::string extension(const std::string& path) { return fs::path(path).extension().string(); }

std::vector<std::string> filesInDirectory(const std::string& directory, PathType type,
                                          const std::regex& filter) {
    if (!fs::is_directory(fs::status(directory))) {
        throw std::invalid_argument(directory + " is not a directory.");
    }
    std::vector<std::string> result;
    for (const fs::directory_entry& entry : fs::directory_iterator(directory)) {
        // Following the link lists a link to a file under its own name and drops dangling ones.
        if (!fs::is_regular_file(fs::status(entry.path()))) {
            continue;
        }
        std::string name = entry.path().filename().string();
        // The filter must match the whole name, not just a part of it.
        if (!std::regex_match(name, filter)) {
            continue;
        }
        result.push_back(type == FullPath ? directory + "/" + name : std::move(name));
    }
    // Directory iteration has no defined order, so sorting makes the result repeatable.
    std::sort(result.begin(), result.end());
    return result;
}

} // namespace qn::filesystem
