/*
 * Decides whether a run may make the directory of a configuration file, and makes it. Both entry
 * points first turn the file name into an absolute path. The check splits that path and the two
 * environment directories into levels and compares them as text, asking the file system only
 * whether a directory exists. It creates nothing, and the making step does not repeat it, so a
 * caller has to ask first.
 */
#include "config_directory.hpp"

#include "directories.hpp"
#include "os_calls.hpp"

#include <boost/filesystem/exception.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/filesystem/path.hpp>

#include <vector>

namespace qn::detail {

namespace {

namespace fs = boost::filesystem;

// The levels of an absolute path, with "." and ".." resolved and repeated slashes as one.
std::vector<std::string> levels(const std::string& path) {
    std::vector<std::string> parts;
    std::string part;
    // Runs one step past the end so that the last level, which no slash follows, is stored too:
    // "/home/u/../v" gives "home", "v".
    for (std::size_t i = 0; i <= path.size(); ++i) {
        if (i < path.size() && path[i] != '/') {
            part += path[i];
            continue;
        }
        if (part == "..") {
            if (!parts.empty()) {
                parts.pop_back();
            }
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        part.clear();
    }
    return parts;
}

// Compares whole levels, so "/home/u2" is not below "/home/u". The size test comes first because
// std::equal would otherwise read past a shorter path.
bool isBelowOrAt(const std::vector<std::string>& path, const std::vector<std::string>& base) {
    return path.size() >= base.size() && std::equal(base.begin(), base.end(), path.begin());
}

bool isDirectory(const std::string& path) {
    boost::system::error_code ignored;
    return fs::is_directory(path, ignored);
}

// A directory given by an environment variable, as a base below which levels may be made.
struct Base {
    const char* variable;
    std::string value; // empty when unset
    std::vector<std::string> parts;

    explicit Base(const char* name) : variable(name) {
        if (const char* text = osCalls().getenv(name)) {
            value = text;
        }
        parts = levels(value);
    }
    // A base without levels, such as "/", is refused because every path would count as below it.
    bool usable() const { return !value.empty() && value[0] == '/' && !parts.empty(); }
};

} // namespace

std::string whyNoConfigDirectory(const std::string& file) {
    const fs::path directory = fs::absolute(fs::path(file)).parent_path();
    if (isDirectory(directory.string())) {
        return {};
    }
    const std::vector<std::string> path = levels(directory.string());
    const Base home("HOME");
    const Base config("XDG_CONFIG_HOME");
    // Both bases are tried before any reason is given: a missing configuration directory does not
    // matter when the path also lies below an existing home.
    for (const Base* base : {&config, &home}) {
        if (base->usable() && isBelowOrAt(path, base->parts) && isDirectory(base->value)) {
            return {};
        }
    }
    for (const Base* base : {&config, &home}) {
        if (base->usable() && isBelowOrAt(path, base->parts)) {
            return std::string(base == &home ? "the home directory "
                                             : "the configuration directory ") +
                   base->value + " does not exist";
        }
    }
    if (home.value.empty()) {
        return "HOME is not set";
    }
    if (!home.usable()) {
        return "HOME is \"" + home.value + "\", which names no directory below the root";
    }
    return directory.string() + " does not exist and is not below the home directory " + home.value;
}

void makeConfigDirectory(const std::string& file) {
    try {
        createDirectoriesFor(fs::absolute(fs::path(file)).string());
    } catch (const fs::filesystem_error& e) {
        throw RunFailure("cannot create the directory " + e.path1().string() + ": " +
                         e.code().message());
    }
}

} // namespace qn::detail
