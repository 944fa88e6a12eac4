/*
 * Creates the missing levels of a path from the top down, setting each new one's permissions
 * before going deeper.
 */
#include "directories.hpp"

#include <boost/filesystem/operations.hpp>
#include <boost/filesystem/path.hpp>

namespace qn::detail {

void createMissingDirectories(const std::string& directory) {
    namespace fs = boost::filesystem;
    fs::path partial;
    for (const fs::path& part : fs::path(directory)) {
        partial /= part;
        if (!fs::exists(partial)) {
            fs::create_directory(partial);
            fs::permissions(partial, fs::owner_all);
        }
    }
}

void createDirectoriesFor(const std::string& file) {
    // A bare file name has an empty parent path, so nothing is created for it.
    createMissingDirectories(boost::filesystem::path(file).parent_path().string());
}

} // namespace qn::detail
