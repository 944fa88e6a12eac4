// The walk over a node tree with the dotted path of each element below its root (internal).
#pragma once

#include "dotted_path.hpp"

#include <qn/node.hpp>
#include <qn/property.hpp>

#include <string>

namespace qn::detail {

namespace walk {

template <typename Visit>
void nodes(const NodeBase& node, const std::string& key, std::string& path, Visit& visit) {
    visit(static_cast<const std::string&>(path), key, node);
    const std::string::size_type length = path.size();
    for (const auto& [childKey, child] : node.nodes()) {
        if (child) {
            appendPathPart(path, childKey);
            nodes(*child, childKey, path, visit);
            path.resize(length);
        }
    }
}

} // namespace walk

/// Calls `visit(path, key, node)` with `node` (path `base`, key its own name) and every node below
/// it (key: its key in its parent's map), each before its children, children in ascending key
/// order; a node's path is its parent's joined with its key. Entries of a map that hold no node
/// (null, as a map filled by hand may) are skipped with everything below them. The path is one
/// buffer, valid only during the call.
template <typename Visit>
void forEachNode(const NodeBase& node, Visit&& visit, std::string base = {}) {
    walk::nodes(node, node.name(), base, visit);
}

/// Calls `visit(path, property)` with every property of the tree: a node's own properties in
/// key order before those of its children, as forEachNode orders the nodes; a property's path is
/// its node's joined with its key ("gain", "camera.exposure"). Null entries, of a property map
/// or a node map, are skipped. The path is one buffer, valid only during the call.
template <typename Visit>
void forEachProperty(const NodeBase& root, Visit&& visit, const std::string& base = {}) {
    std::string path;
    forEachNode(
        root,
        [&](const std::string& nodePath, const std::string&, const NodeBase& node) {
            for (const auto& [key, property] : node.properties()) {
                if (property) {
                    path.assign(nodePath);
                    appendPathPart(path, key);
                    visit(static_cast<const std::string&>(path), *property);
                }
            }
        },
        base);
}

} // namespace qn::detail
