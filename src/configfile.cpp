#include "configfile.hpp"

#include "atomic_file.hpp"
#include "dotted_path.hpp"

#include <qn/log.hpp>

#include <boost/filesystem/operations.hpp>
#include <boost/property_tree/json_parser.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <sstream>
#include <stdexcept>
#include <streambuf>
#include <string_view>
#include <utility>

namespace qn {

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
        throw json_parser_error(detail::kCannotOpenFile, path, 0);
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

// The tree of the JSON text `text` read from `path`.
pt::ptree parse(std::string& text, const std::string& path) {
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

// The tree of what `path` gives. A pipe or a device that gives nothing (the null device) holds
// no settings: an empty tree, and `givesNothing` set when given.
pt::ptree parseFile(const std::string& path, bool* givesNothing = nullptr) {
    bool stream = false;
    std::string text = readAll(path, stream);
    if (stream && text.empty()) {
        if (givesNothing != nullptr) {
            *givesNothing = true;
        }
        return {};
    }
    return parse(text, path);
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

// Refuses a name or text (`what`) of the property `name` that the reader would refuse, so that
// no file is written that cannot be read back.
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

// The text of the property `name`; a value that has none is named with the file and the
// property, in the exception type the value threw.
std::string textOf(const std::string& name, const PropertyBase& property, const std::string& path) {
    const std::string where = path + ": property \"" + name + "\": ";
    try {
        return property.value().getAsString();
    } catch (const std::out_of_range& e) {
        if (const auto* choice = dynamic_cast<const EnumValue*>(&property.value())) {
            throw std::out_of_range(where + "value " + std::to_string(choice->get()) +
                                    " is not among its choices");
        }
        throw std::out_of_range(where + e.what());
    } catch (const std::invalid_argument& e) {
        throw std::invalid_argument(where + e.what());
    }
}

// Puts `text` into the tree at the dotted path `name`.
void putText(pt::ptree& tree, const std::string& name, const std::string& text);

// Calls `visit` with each part of `name` between dots, empty parts included, while it returns
// true; returns whether every part was visited.
template <typename Visit>
bool forEachPart(const std::string& name, Visit visit) {
    return detail::forEachPathPart(
        name, [&visit](std::string_view part, bool) { return visit(std::string(part)); });
}

// A read-only property is no setting: the file neither keeps nor sets it.
bool isReadOnly(const PropertyBase& property) {
    const Constraints* constraints = property.value().constraints();
    return constraints != nullptr && constraints->readOnly;
}

} // namespace

bool configFileMissing(const std::string& path) {
    namespace fs = boost::filesystem;
    const fs::file_type own = fs::symlink_status(path).type();
    return own == fs::file_not_found ||
           (own == fs::symlink_file && fs::status(path).type() == fs::file_not_found);
}

ConfigFile::ConfigFile(std::string filePath) : path(std::move(filePath)) {}

void ConfigFile::write(const PropertyMap& properties) {
    pt::ptree tree;
    for (const auto& [name, property] : properties) {
        if (!property || isReadOnly(*property)) {
            continue;
        }
        const std::string text = textOf(name, *property, path);
        refuseUnreadable(name, "name", name, path);
        refuseUnreadable(name, "text", text, path);
        putText(tree, name, text);
    }
    try {
        detail::replaceFile(path, render(tree, path));
    } catch (const detail::FileReplaceError& e) {
        throw json_parser_error(e.reason(), path, 0);
    }
}

void ConfigFile::read(PropertyMap& properties, const Applied& applied) {
    bool givesNothing = false;
    const pt::ptree tree = parseFile(path, &givesNothing);
    if (givesNothing) {
        return; // nothing to set, and nothing missing to report
    }
    for (auto& [name, property] : properties) {
        if (!property || isReadOnly(*property)) {
            continue;
        }
        try {
            if (readProperty(tree, name, property) && applied) {
                applied(*property);
            }
        } catch (const std::invalid_argument& e) {
            // The value's text alone does not say where to look: name the file and the property.
            throw std::invalid_argument(path + ": property \"" + name + "\": " + e.what());
        }
    }
}

void writeProperty(pt::ptree& tree, const std::string& name,
                   const std::unique_ptr<PropertyBase>& property) {
    putText(tree, name, property->value().getAsString());
}

namespace {

void putText(pt::ptree& tree, const std::string& name, const std::string& text) {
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

// The member reading gives the property `name`: the top-level one named exactly so, else for a
// dotted name the one reached through nested objects.
const pt::ptree* findMember(const pt::ptree& tree, const std::string& name) {
    // Among equal keys the ordered index keeps file order, so find() gives the first occurrence.
    const auto exact = tree.find(name);
    if (exact != tree.not_found()) {
        return &exact->second;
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
            return node;
        }
    }
    return nullptr;
}

} // namespace

bool readProperty(const pt::ptree& tree, const std::string& name,
                  std::unique_ptr<PropertyBase>& property) {
    if (const pt::ptree* member = findMember(tree, name)) {
        property->value().setFromString(member->data());
        return true;
    }
    logLine(LogKind::Warning, "failed to read property \"" + name + "\" from config file");
    return false;
}

namespace {

// JSON arrays reach the tree as members with empty keys.
bool isArray(const pt::ptree& node) { return !node.empty() && node.front().first.empty(); }

// Files every member below `node` that no setting used, and every key given twice.
void findUnused(const pt::ptree& node, const std::string& prefix,
                const std::set<const pt::ptree*>& used, ConfigFile::Findings& findings) {
    std::set<std::string> seen;
    for (const auto& [key, member] : node) {
        const std::string path = detail::joinPath(prefix, key);
        if (!seen.insert(key).second) {
            findings.repeatedKeys.push_back(path);
            continue;
        }
        if (used.count(&member) > 0) {
            if (!isArray(member)) {
                findUnused(member, path, used, findings);
            }
        } else if (member.empty() || isArray(member)) {
            findings.unknownKeys.push_back(path);
        } else {
            findUnused(member, path, used, findings);
        }
    }
}

} // namespace

ConfigFile::Findings ConfigFile::inspect(const PropertyMap& properties) const {
    const pt::ptree tree = parseFile(path);
    Findings findings;
    findings.notAnObject = !tree.data().empty() || isArray(tree);
    if (findings.notAnObject) {
        return findings;
    }
    std::set<const pt::ptree*> used;
    for (const auto& [name, property] : properties) {
        const pt::ptree* member = property ? findMember(tree, name) : nullptr;
        if (member == nullptr) {
            continue;
        }
        used.insert(member);
        Setting setting{name, property.get(), member->data(), Setting::Holds::Text};
        if (isArray(*member)) {
            setting.holds = Setting::Holds::Array;
        } else if (!member->empty()) {
            // An object is the way to the properties named below it, and holds no text itself.
            const auto below = properties.lower_bound(name + ".");
            const bool leadsFurther = below != properties.end() &&
                                      below->first.compare(0, name.size() + 1, name + ".") == 0;
            setting.holds = leadsFurther ? Setting::Holds::Text : Setting::Holds::Object;
        }
        findings.settings.push_back(std::move(setting));
    }
    findUnused(tree, "", used, findings);
    return findings;
}

} // namespace qn
