// Reading a configuration file's bytes safely, and the checks that keep a written file readable
// (internal to the library).
#pragma once

#include <boost/property_tree/ptree.hpp>

#include <string>

namespace qn::detail {

// What a configuration file holds once read and parsed: its tree, or nothing at all when a pipe
// or a device gave no bytes (the null device), which holds no settings.
// Moving one hands its tree over: the tree type itself has no moves, and copies every member.
struct ConfigContents {
    ConfigContents() = default;
    ConfigContents(ConfigContents&& other) noexcept : givesNothing(other.givesNothing) {
        tree.swap(other.tree);
    }
    ConfigContents& operator=(ConfigContents&& other) noexcept {
        tree.swap(other.tree);
        givesNothing = other.givesNothing;
        return *this;
    }
    ConfigContents(const ConfigContents&) = delete;
    ConfigContents& operator=(const ConfigContents&) = delete;
    ~ConfigContents() = default;

    boost::property_tree::ptree tree;
    bool givesNothing = false;
};

// Reads the whole of what `path` gives and parses it as JSON. A regular file is read as it is;
// a pipe or a device up to its end, at most 64 MiB. A text nested more than 512 levels deep is
// refused before the reader descends into it (it would overflow the stack). Throws
// json_parser_error naming the file: "cannot open file", "read error", "is a directory", the
// limit exceeded, or the reader's own text and line.
ConfigContents readConfigContents(const std::string& path);

// The tree as the pretty-printed JSON text the file holds; the writer's error names `path`.
std::string renderConfig(const boost::property_tree::ptree& tree, const std::string& path);

// Throws json_parser_error naming `path` when `bytes`, the name or text (`what`) of the property
// `name`, hold a byte the reader would refuse ("property "NAME": text is not valid UTF-8 at byte
// N (0xHH)"), so that no file is written that cannot be read back.
void refuseUnreadable(const std::string& name, const char* what, const std::string& bytes,
                      const std::string& path);

} // namespace qn::detail
