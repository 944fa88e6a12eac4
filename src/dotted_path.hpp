// Dotted paths ("a.b.x"): the one way they are joined, and the walk over their parts, shared by
// every writer and reader of such paths (internal).
#pragma once

#include <string>
#include <string_view>

namespace qn::detail {

/// Appends `name` to `path` as its next part: after a "." when `path` is not empty, alone
/// otherwise (an element directly below the root has its own name as its path).
inline void appendPathPart(std::string& path, std::string_view name) {
    if (!path.empty()) {
        path += '.';
    }
    path += name;
}

/// `prefix` and `name` joined as appendPathPart joins them.
inline std::string joinPath(std::string_view prefix, std::string_view name) {
    std::string path;
    path.reserve(prefix.size() + 1 + name.size());
    path += prefix;
    appendPathPart(path, name);
    return path;
}

/// Calls `visit(part, last)` with each part of `path` between dots, in order and empty parts
/// included (a path without a dot is one part, `last` true only for the final one), for as long
/// as `visit` returns true. Returns whether every part was visited. Allocates nothing: each part
/// is a view into `path`.
template <typename Visit>
bool forEachPathPart(std::string_view path, Visit&& visit) {
    std::string_view::size_type begin = 0;
    for (;;) {
        const std::string_view::size_type dot = path.find('.', begin);
        const bool last = dot == std::string_view::npos;
        if (!visit(path.substr(begin, last ? std::string_view::npos : dot - begin), last)) {
            return false;
        }
        if (last) {
            return true;
        }
        begin = dot + 1;
    }
}

} // namespace qn::detail
