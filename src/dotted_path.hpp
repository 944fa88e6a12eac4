// The walk over the parts of a dotted path ("a.b.x"), shared by every reader of such paths
// (internal).
#pragma once

#include <string_view>

namespace qn::detail {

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
