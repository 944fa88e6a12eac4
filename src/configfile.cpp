#include "configfile.hpp"

// The JSON reader still includes the old bind header; its placeholders are not used here.
#define BOOST_BIND_GLOBAL_PLACEHOLDERS
#include <boost/property_tree/json_parser.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <streambuf>
#include <utility>

namespace qn {

namespace {

namespace pt = boost::property_tree;
using pt::json_parser::json_parser_error;

// Boost's JSON reader descends one call per nesting level, so a hostile file nested deeply
// enough overflows the stack. Files this library writes nest one level per dot of a name.
constexpr int kMaxNesting = 512;

const char* const kCannotOpen = "cannot open file";
const char* const kWriteError = "write error";
const char* const kReadError = "read error";
const std::string kTooDeep = "nested more than " + std::to_string(kMaxNesting) + " levels deep";

// Rejects nesting that would overflow the reader; only brackets outside strings count.
void checkNesting(const std::string& text, const std::string& path) {
    int depth = 0;
    unsigned long line = 1;
    bool inString = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\n') {
            ++line;
        }
        if (inString) {
            if (c == '\\') {
                ++i; // an escaped quote does not end the string; an escaped newline is invalid
            } else if (c == '"') {
                inString = false;
            }
        } else if (c == '"') {
            inString = true;
        } else if (c == '{' || c == '[') {
            if (++depth > kMaxNesting) {
                throw json_parser_error(kTooDeep, path, line);
            }
        } else if (c == '}' || c == ']') {
            --depth;
        }
    }
}

// Lets the reader parse the bytes already in memory without copying them into a stream.
class MemoryBuffer : public std::streambuf {
public:
    explicit MemoryBuffer(std::string& text) {
        setg(text.data(), text.data(), text.data() + text.size());
    }
};

pt::ptree parseFile(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        throw json_parser_error(kCannotOpen, path, 0);
    }
    std::string text{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    if (file.bad()) {
        throw json_parser_error(kReadError, path, 0);
    }
    checkNesting(text, path);

    MemoryBuffer buffer(text);
    std::istream stream(&buffer);
    pt::ptree tree;
    try {
        pt::read_json(stream, tree);
    } catch (const json_parser_error& e) {
        throw json_parser_error(e.message(), path, e.line()); // the stream reader knows no name
    }
    return tree;
}

std::string render(const pt::ptree& tree, const std::string& path) {
    std::ostringstream out;
    try {
        pt::write_json(out, tree, true);
    } catch (const json_parser_error& e) {
        throw json_parser_error(e.message(), path, e.line());
    }
    return out.str();
}

// Writing through a link to the configuration file replaces the file it points to, not the link.
std::string resolveLink(const std::string& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) {
        return path;
    }
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (!resolved) {
        return path;
    }
    std::string target(resolved);
    std::free(resolved);
    return target;
}

// A file beside the target that is removed again unless it was renamed over the target.
class TemporaryFile {
public:
    explicit TemporaryFile(const std::string& target) {
        static std::atomic<unsigned long> counter{0};
        for (int attempt = 0; attempt < 100 && fd_ < 0; ++attempt) {
            name_ = target + ".tmp." + std::to_string(::getpid()) + "." +
                    std::to_string(counter.fetch_add(1));
            // Mode 0666 lets the umask decide, as for any newly created file.
            fd_ = ::open(name_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
            if (fd_ < 0 && errno != EEXIST) {
                break;
            }
        }
    }
    ~TemporaryFile() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
        if (!committed_) {
            ::unlink(name_.c_str());
        }
    }
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;

    bool isOpen() const { return fd_ >= 0; }

    bool writeAll(const std::string& text) {
        const char* data = text.data();
        std::size_t left = text.size();
        while (left > 0) {
            const ssize_t n = ::write(fd_, data, left);
            if (n < 0) {
                if (errno == EINTR) {
                    continue;
                }
                return false;
            }
            data += n;
            left -= static_cast<std::size_t>(n);
        }
        return true;
    }

    // An existing file keeps its permission bits when it is replaced.
    void copyModeFrom(const std::string& target) {
        struct stat info {};
        if (::stat(target.c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
            ::fchmod(fd_, info.st_mode & 07777);
        }
    }

    bool syncAndClose() {
        const bool synced = ::fsync(fd_) == 0;
        const bool closed = ::close(fd_) == 0;
        fd_ = -1;
        return synced && closed;
    }

    bool renameOver(const std::string& target) {
        if (::rename(name_.c_str(), target.c_str()) != 0) {
            return false;
        }
        committed_ = true;
        return true;
    }

private:
    std::string name_;
    int fd_ = -1;
    bool committed_ = false;
};

void syncDirectoryOf(const std::string& target) {
    const std::size_t slash = target.rfind('/');
    const std::string dir = slash == std::string::npos ? "."
                            : slash == 0               ? "/"
                                                       : target.substr(0, slash);
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        // The new contents are already in place; a failure here only weakens durability.
        ::fsync(fd);
        ::close(fd);
    }
}

void replaceFile(const std::string& path, const std::string& text) {
    const std::string target = resolveLink(path);
    struct stat info {};
    if (::stat(target.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
        throw json_parser_error(kCannotOpen, path, 0);
    }
    TemporaryFile temporary(target);
    if (!temporary.isOpen()) {
        throw json_parser_error(kCannotOpen, path, 0);
    }
    temporary.copyModeFrom(target);
    if (!temporary.writeAll(text) || !temporary.syncAndClose() || !temporary.renameOver(target)) {
        throw json_parser_error(kWriteError, path, 0);
    }
    syncDirectoryOf(target);
}

// Calls `visit` with each part of `name` between dots, empty parts included, while it returns
// true; returns whether every part was visited.
template <typename Visit>
bool forEachPart(const std::string& name, Visit visit) {
    std::size_t begin = 0;
    for (;;) {
        const std::size_t dot = name.find('.', begin);
        if (!visit(name.substr(begin, dot - begin))) {
            return false;
        }
        if (dot == std::string::npos) {
            return true;
        }
        begin = dot + 1;
    }
}

} // namespace

ConfigFile::ConfigFile(std::string path) : path_(std::move(path)) {}

void ConfigFile::write(const PropertyMap& properties) {
    pt::ptree tree;
    for (const auto& [name, property] : properties) {
        writeProperty(tree, name, property);
    }
    replaceFile(path_, render(tree, path_));
}

void ConfigFile::read(PropertyMap& properties) {
    const pt::ptree tree = parseFile(path_);
    for (auto& [name, property] : properties) {
        try {
            readProperty(tree, name, property);
        } catch (const std::invalid_argument& e) {
            // The value's text alone does not say where to look: name the file and the property.
            throw std::invalid_argument(path_ + ": property \"" + name + "\": " + e.what());
        }
    }
}

void writeProperty(pt::ptree& tree, const std::string& name,
                   const std::unique_ptr<PropertyBase>& property) {
    const std::string text = property->value().getAsString();
    if (name.empty()) {
        tree.put_value(text); // the top level itself, which JSON cannot give a text
        return;
    }
    // Each "." opens a nested object, as Boost's put would, but empty parts such as the one after
    // a trailing "." are keys too (Boost's path type cannot express them).
    pt::ptree* node = &tree;
    forEachPart(name, [&node](const std::string& key) {
        const auto found = node->find(key);
        node = found != node->not_found() ? &found->second
                                          : &node->push_back({key, pt::ptree()})->second;
        return true;
    });
    node->put_value(text);
}

void readProperty(const pt::ptree& tree, const std::string& name,
                  std::unique_ptr<PropertyBase>& property) {
    // Among equal keys the ordered index keeps file order, so find() gives the first occurrence.
    const auto exact = tree.find(name);
    if (exact != tree.not_found()) {
        property->value().setFromString(exact->second.data());
        return;
    }
    if (name.find('.') != std::string::npos) {
        const pt::ptree* node = &tree;
        const bool found = forEachPart(name, [&node](const std::string& key) {
            const auto child = node->find(key);
            if (child == node->not_found()) {
                return false;
            }
            node = &child->second;
            return true;
        });
        if (found) {
            property->value().setFromString(node->data());
            return;
        }
    }
    std::cout << "failed to read property \"" << name << "\" from config file" << std::endl;
}

} // namespace qn
