// The description of a tree as a Graphviz drawing: a box per node, nested clusters for the
// nodes that hold others, an edge per connection.
#include <qn/describe.hpp>

#include "describe_render.hpp"

#include <algorithm>
#include <cstddef>
#include <map>
#include <string>
#include <vector>

namespace qn {

namespace {

std::string quoted(const std::string& text) {
    std::string out = "\"";
    for (const char c : detail::validUtf8(text)) {
        if (c == '"' || c == '\\') {
            out += '\\';
        }
        // A line end or another control character has no business in a name or a label.
        out += static_cast<unsigned char>(c) < 0x20 ? ' ' : c;
    }
    return out + "\"";
}

// Text inside an HTML-like label.
std::string html(const std::string& text) {
    std::string out;
    for (const char c : detail::validUtf8(text)) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        default:
            // Control characters have no place in a label, and some end it early.
            out += static_cast<unsigned char>(c) < 0x20 ? ' ' : c;
        }
    }
    return out;
}

std::string nodeId(std::size_t index) { return "n" + std::to_string(index); }

std::string nodeBox(const NodeDescription& n, std::size_t index) {
    const std::string title = detail::titleOf(n);
    std::string label = "<TABLE BORDER=\"0\" CELLBORDER=\"1\" CELLSPACING=\"0\" CELLPADDING=\"4\">";
    label += "<TR><TD BGCOLOR=\"lightgrey\"><B>" + html(title) + "</B><BR/>" +
             html(stateName(n.state)) + "</TD></TR>";
    for (std::size_t i = 0; i < n.inputs.size(); ++i) {
        const InputDescription& in = n.inputs[i];
        std::string text = "&#9654; " + html(in.name);
        if (in.queue) {
            text +=
                "<BR/><FONT POINT-SIZE=\"10\">" + html(detail::queueText(*in.queue)) + "</FONT>";
        }
        label +=
            "<TR><TD PORT=\"i" + std::to_string(i) + "\" ALIGN=\"LEFT\">" + text + "</TD></TR>";
    }
    for (std::size_t i = 0; i < n.outputs.size(); ++i) {
        label += "<TR><TD PORT=\"o" + std::to_string(i) + "\" ALIGN=\"RIGHT\">" +
                 html(n.outputs[i].name) + " &#9654;</TD></TR>";
    }
    for (const MethodDescription& m : n.methods) {
        label += "<TR><TD ALIGN=\"LEFT\"><I>" +
                 html(m.name + "(" + m.argumentType + ") -> " + m.resultType) + "</I></TD></TR>";
    }
    label += "</TABLE>";
    return nodeId(index) + " [label=<" + label + ">];\n";
}

// Indices of the nodes in the description, by path, with each node's children, so the clusters
// can be nested.
struct DotLayout {
    const TreeDescription& tree;
    std::map<std::string, std::size_t> byPath;
    std::vector<std::vector<std::size_t>> children;

    explicit DotLayout(const TreeDescription& t) : tree(t), children(t.nodes.size()) {
        for (std::size_t i = 0; i < t.nodes.size(); ++i) {
            byPath.emplace(t.nodes[i].path, i);
        }
        for (std::size_t i = 0; i < t.nodes.size(); ++i) {
            const std::string& path = t.nodes[i].path;
            if (path.empty()) {
                continue;
            }
            const std::size_t dot = path.size() - t.nodes[i].name.size();
            const std::string parent = dot == 0 ? std::string() : path.substr(0, dot - 1);
            const auto found = byPath.find(parent);
            if (found != byPath.end() && found->second != i) {
                children[found->second].push_back(i);
            }
        }
    }

    // Writes the node `index` and its subtree, indented one step deeper for each cluster.
    void write(std::size_t index, const std::string& indent, std::string& out) const {
        const NodeDescription& n = tree.nodes[index];
        if (children[index].empty()) {
            out += indent + nodeBox(n, index);
            return;
        }
        out += indent + "subgraph cluster_" + std::to_string(index) + " {\n";
        const std::string inner = indent + "    ";
        out += inner + "label=<<B>" + html(detail::titleOf(n)) + "</B><BR/>" +
               html(stateName(n.state)) + ">;\n";
        // The cluster's label names the node; a box of its own only shows its ports.
        if (!n.inputs.empty() || !n.outputs.empty() || !n.methods.empty()) {
            out += inner + nodeBox(n, index);
        }
        for (std::size_t child : children[index]) {
            write(child, inner, out);
        }
        out += indent + "}\n";
    }
};

// Where an edge ends: the input's port on its node's box, or a node of its own for an input
// outside the drawing.
std::string inputEnd(const std::string& path, const DotLayout& layout,
                     std::vector<std::string>& outside) {
    const std::size_t dot = path.rfind('.');
    const std::string owner = dot == std::string::npos ? std::string() : path.substr(0, dot);
    const std::string name = dot == std::string::npos ? path : path.substr(dot + 1);
    const auto found = layout.byPath.find(owner);
    if (found != layout.byPath.end()) {
        const std::vector<InputDescription>& inputs = layout.tree.nodes[found->second].inputs;
        for (std::size_t i = 0; i < inputs.size(); ++i) {
            if (inputs[i].name == name) {
                return nodeId(found->second) + ":i" + std::to_string(i) + ":w";
            }
        }
    }
    outside.push_back(path);
    return quoted("outside:" + path);
}

} // namespace

std::string toDot(const TreeDescription& tree) {
    std::string out = "digraph quenor {\n";
    out += "    graph [rankdir=LR, fontname=\"Helvetica\", fontsize=12];\n";
    out += "    node [shape=plaintext, fontname=\"Helvetica\", fontsize=12];\n";
    out += "    edge [fontname=\"Helvetica\", fontsize=10];\n";
    if (tree.nodes.empty()) {
        return out + "}\n";
    }
    const DotLayout layout(tree);
    // Nodes that no other node holds (the root, and any whose parent is missing) start a
    // drawing of their own.
    std::vector<bool> held(tree.nodes.size(), false);
    for (const auto& list : layout.children) {
        for (std::size_t child : list) {
            held[child] = true;
        }
    }
    for (std::size_t i = 0; i < tree.nodes.size(); ++i) {
        if (!held[i]) {
            layout.write(i, "    ", out);
        }
    }
    std::vector<std::string> outside;
    for (std::size_t index = 0; index < tree.nodes.size(); ++index) {
        const NodeDescription& n = tree.nodes[index];
        for (std::size_t o = 0; o < n.outputs.size(); ++o) {
            for (const std::string& target : n.outputs[o].feeds) {
                out += "    " + nodeId(index) + ":o" + std::to_string(o) + ":e -> " +
                       inputEnd(target, layout, outside) +
                       " [label=" + quoted(n.outputs[o].messageType) + "];\n";
            }
        }
    }
    std::sort(outside.begin(), outside.end());
    outside.erase(std::unique(outside.begin(), outside.end()), outside.end());
    for (const std::string& path : outside) {
        out +=
            "    " + quoted("outside:" + path) + " [shape=ellipse, label=" + quoted(path) + "];\n";
    }
    return out + "}\n";
}

} // namespace qn
