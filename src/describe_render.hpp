// What the renderers of a tree's description share (internal): how a node is titled, a queue's
// text, and text made valid UTF-8.
#pragma once

#include <qn/describe.hpp>

#include <string>

namespace qn::detail {

// The described root by its own name, or as "(root)" when it has none; other nodes by name.
std::string titleOf(const NodeDescription& node);
// "queue SIZE/CAPACITY, N dropped".
std::string queueText(const QueueDescription& queue);
// `text` with every byte sequence that is not UTF-8 replaced, as the JSON writer replaces it
// (Graphviz reads its input as UTF-8).
std::string validUtf8(const std::string& text);

} // namespace qn::detail
