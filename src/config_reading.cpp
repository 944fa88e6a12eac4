#include "config_reading.hpp"

#include "atomic_file.hpp"

#include <boost/property_tree/json_parser.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <sstream>
#include <streambuf>

namespace qn::detail {

namespace {

namespace pt = boost::property_tree;
using pt::json_parser::json_parser_error;

// Boost's JSON reader descends one call per nesting level, so a hostile file nested deeply
// enough overflows the stack. Files this library writes nest one level per dot of a name.
constexpr int kMaxNesting = 512;

// A pipe or a device may give without end (a zero device): what it gives is read up to this.
constexpr std::size_t kMaxStreamBytes = std::size_t{64} << 20;

const char* const kReadError = "read error";
const char* const kIsDirectory = "is a directory";
const std::string kTooDeep = "nested more than " + std::to_string(kMaxNesting) + " levels deep";
const std::string kStreamTooLong = "gives more than " + std::to_string(kMaxStreamBytes) + " bytes";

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

// Closes a descriptor when it goes out of scope.
class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;

    int get() const { return fd_; }

private:
    int fd_;
};

// The whole of what `path` gives: a regular file, or what a pipe or a device yields up to its
// end, which `stream` then tells. A directory is refused by name.
std::string readAll(const std::string& path, bool& stream) {
    const Descriptor file(::open(path.c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC));
    if (file.get() < 0) {
        throw json_parser_error(kCannotOpenFile, path, 0);
    }
    struct stat info {};
    if (::fstat(file.get(), &info) != 0) {
        throw json_parser_error(kReadError, path, 0);
    }
    if (S_ISDIR(info.st_mode)) {
        throw json_parser_error(kIsDirectory, path, 0);
    }
    stream = !S_ISREG(info.st_mode);
    std::string text;
    if (!stream && info.st_size > 0) {
        text.reserve(static_cast<std::size_t>(info.st_size));
    }
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(file.get(), buffer, sizeof buffer);
        if (n == 0) {
            return text;
        }
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw json_parser_error(kReadError, path, 0);
        }
        if (stream && text.size() + static_cast<std::size_t>(n) > kMaxStreamBytes) {
            throw json_parser_error(kStreamTooLong, path, 0);
        }
        text.append(buffer, static_cast<std::size_t>(n));
    }
}

// Parses the JSON text `text` read from `path` into `tree`, in place: the tree has no moves, so
// returning it would copy every member.
void parse(std::string& text, const std::string& path, pt::ptree& tree) {
    checkNesting(text, path);
    MemoryBuffer buffer(text);
    std::istream stream(&buffer);
    try {
        pt::read_json(stream, tree);
    } catch (const json_parser_error& e) {
        throw json_parser_error(e.message(), path, e.line()); // the stream reader knows no name
    }
}

// The index of the first byte of `text` that the reader refuses inside a JSON string, or npos.
// It takes a byte above 127 only as the lead of a sequence of 1 to 3 trailing bytes
// (0x80-0xBF): 0xC0-0xDF lead one, 0xE0-0xEF two, 0xF0-0xF7 three; it checks nothing else.
// Bytes below 32 never reach it raw: the writer escapes them.
std::size_t firstUnreadableByte(const std::string& text) {
    for (std::size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i]);
        const std::size_t trailing = lead < 0x80   ? 0
                                     : lead < 0xC0 ? 4
                                     : lead < 0xE0 ? 1
                                     : lead < 0xF0 ? 2
                                     : lead < 0xF8 ? 3
                                                   : 4;
        if (trailing == 4 || i + trailing >= text.size()) {
            return i;
        }
        for (std::size_t k = 1; k <= trailing; ++k) {
            if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) {
                return i;
            }
        }
        i += trailing + 1;
    }
    return std::string::npos;
}

} // namespace

ConfigContents readConfigContents(const std::string& path) {
    ConfigContents contents;
    bool stream = false;
    std::string text = readAll(path, stream);
    if (stream && text.empty()) {
        contents.givesNothing = true;
        return contents;
    }
    parse(text, path, contents.tree);
    return contents;
}

std::string renderConfig(const pt::ptree& tree, const std::string& path) {

    std::ostringstream out;
    try {
        pt::write_json(out, tree, true);
    } catch (const json_parser_error& e) {
        throw json_parser_error(e.message(), path, e.line());
    }
    return out.str();
}

void refuseUnreadable(const std::string& name, const char* what, const std::string& bytes,
                      const std::string& path) {
    const std::size_t at = firstUnreadableByte(bytes);
    if (at == std::string::npos) {
        return;
    }
    static const char* const hex = "0123456789ABCDEF";
    const auto byte = static_cast<unsigned char>(bytes[at]);
    throw json_parser_error("property \"" + name + "\": " + what + " is not valid UTF-8 at byte " +
                                std::to_string(at + 1) + " (0x" + hex[byte >> 4] + hex[byte & 15] +
                                ")",
                            path, 0);
}

} // namespace qn::detail
