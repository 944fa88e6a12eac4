#include <qn/describe.hpp>

#include "load_record.hpp"
#include "propertylink.hpp"
#include "tree_walk.hpp"

#include <qn/input.hpp>
#include <qn/method.hpp>
#include <qn/output.hpp>
#include <qn/property.hpp>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <exception>
#include <sstream>
#include <utility>

namespace qn {

namespace {

using Json = nlohmann::ordered_json;

// How the table and the drawing name the root, whose path is empty.
const char* const kRootTitle = "(root)";

// Texts come from client classes; one that throws is shown empty rather than ending the
// description of everything else.
template <typename Read>
std::string attempt(const Read& read) {
    try {
        return read();
    } catch (const std::exception&) {
        return {};
    }
}

// Where an element is, as the describing reader sees it: below the described root if it lies
// there, its full path otherwise.
std::string placeOf(const Object& element, const NodeBase& root) {
    std::optional<std::string> below = detail::pathBelow(element, root);
    return below ? *below : element.objectPath();
}

// The fields every element shares; its class gives the texts for people.
template <typename Element>
void describeElement(ElementDescription& d, const std::string& name, const Element& element,
                     const std::string& nodePath) {
    d.name = name;
    d.path = detail::joinPath(nodePath, name);
    d.description = attempt([&] { return element.description(); });
    d.displayName = attempt([&] { return element.displayName(); });
}

PropertyDescription describeProperty(const std::string& name, const PropertyBase& property,
                                     const std::string& nodePath, const NodeBase& root,
                                     const detail::LoadRecord* record) {
    PropertyDescription d;
    describeElement(d, name, property, nodePath);
    const ValueBase& value = property.value();
    d.type = attempt([&] { return value.typeName(); });
    try {
        d.value = value.getAsString();
    } catch (const std::exception& e) {
        d.error = e.what();
    }
    if (record != nullptr) {
        d.defaultValue = record->defaultText(property);
        d.origin = record->origin(property, d.value);
    } else {
        d.defaultValue = d.value;
    }
    if (const auto* enumeration = dynamic_cast<const EnumValue*>(&value)) {
        for (const auto& choice : enumeration->choices()) {
            d.choices.push_back(choice.second);
        }
    }
    if (const Constraints* constraints = value.constraints()) {
        d.constraints = *constraints;
    }
    if (dynamic_cast<const PropertyLink*>(&property) != nullptr) {
        if (const PropertyBase* holder = detail::datumHolder(&property)) {
            d.linkTarget = placeOf(*holder, root);
        }
    }
    return d;
}

InputDescription describeInput(const std::string& name, const InputBase& input,
                               const std::string& nodePath) {
    InputDescription d;
    describeElement(d, name, input, nodePath);
    d.messageType = attempt([&] { return input.messageType(); });
    if (const auto* queued = dynamic_cast<const QueuedPort*>(&input)) {
        d.queue = QueueDescription{queued->capacity(), queued->size(), queued->droppedCount()};
    }
    return d;
}

OutputDescription describeOutput(const std::string& name, const OutputBase& output,
                                 const std::string& nodePath, const NodeBase& root) {
    OutputDescription d;
    describeElement(d, name, output, nodePath);
    d.messageType = attempt([&] { return output.messageType(); });
    for (const InputBase* input : output.connectedInputs()) {
        if (input != nullptr) {
            d.feeds.push_back(placeOf(*input, root));
        } else {
            ++d.otherSubscribers;
        }
    }
    return d;
}

MethodDescription describeMethod(const std::string& name, const MethodBase& method,
                                 const std::string& nodePath) {
    MethodDescription d;
    describeElement(d, name, method, nodePath);
    d.argumentType = attempt([&] { return method.argumentType(); });
    d.resultType = attempt([&] { return method.resultType(); });
    return d;
}

void describeNode(const std::string& name, const NodeBase& node, const std::string& path,
                  const NodeBase& root, const detail::LoadRecord* record, TreeDescription& tree) {
    NodeDescription d;
    d.name = name;
    d.path = path;
    d.state = node.state();
    // Entries put into a map by hand may be null; there is nothing to describe in them.
    for (const auto& [key, property] : node.properties()) {
        if (property) {
            d.properties.push_back(describeProperty(key, *property, path, root, record));
        }
    }
    for (const auto& [key, input] : node.inputs()) {
        if (input) {
            d.inputs.push_back(describeInput(key, *input, path));
        }
    }
    for (const auto& [key, output] : node.outputs()) {
        if (output) {
            d.outputs.push_back(describeOutput(key, *output, path, root));
        }
    }
    for (const auto& [key, method] : node.methods()) {
        if (method) {
            d.methods.push_back(describeMethod(key, *method, path));
        }
    }
    tree.nodes.push_back(std::move(d));
}

Json optionalText(const std::optional<std::string>& text) {
    return text ? Json(*text) : Json(nullptr);
}

Json elementJson(const ElementDescription& e) {
    Json j;
    j["name"] = e.name;
    j["path"] = e.path;
    j["description"] = e.description;
    j["displayName"] = e.displayName;
    return j;
}

Json propertyJson(const PropertyDescription& p) {
    Json j = elementJson(p);
    j["type"] = p.type;
    j["value"] = optionalText(p.value);
    if (!p.value) {
        j["error"] = p.error;
    }
    j["default"] = optionalText(p.defaultValue);
    j["origin"] = originName(p.origin);
    j["choices"] = p.choices;
    if (p.constraints) {
        j["constraints"] = {{"minimum", optionalText(p.constraints->minimum)},
                            {"maximum", optionalText(p.constraints->maximum)},
                            {"minimumOpen", p.constraints->minimumOpen},
                            {"maximumOpen", p.constraints->maximumOpen},
                            {"allowed", p.constraints->allowed},
                            {"readOnly", p.constraints->readOnly}};
    } else {
        j["constraints"] = nullptr;
    }
    j["linkTarget"] = p.linkTarget.empty() ? Json(nullptr) : Json(p.linkTarget);
    return j;
}

Json inputJson(const InputDescription& i) {
    Json j = elementJson(i);
    j["messageType"] = i.messageType;
    if (i.queue) {
        j["queue"] = {{"capacity", i.queue->capacity},
                      {"size", i.queue->size},
                      {"dropped", i.queue->dropped}};
    } else {
        j["queue"] = nullptr;
    }
    return j;
}

Json outputJson(const OutputDescription& o) {
    Json j = elementJson(o);
    j["messageType"] = o.messageType;
    j["feeds"] = o.feeds;
    j["otherSubscribers"] = o.otherSubscribers;
    return j;
}

Json methodJson(const MethodDescription& m) {
    Json j = elementJson(m);
    j["argumentType"] = m.argumentType;
    j["resultType"] = m.resultType;
    return j;
}

template <typename Item, typename Convert>
Json listJson(const std::vector<Item>& items, const Convert& convert) {
    Json list = Json::array();
    for (const Item& item : items) {
        list.push_back(convert(item));
    }
    return list;
}

// Property texts are arbitrary bytes; the writer throws on what is not UTF-8 unless told to
// replace it.
std::string dumpJson(const Json& document, int indent) {
    return document.dump(indent, ' ', false, Json::error_handler_t::replace);
}

// ---- table ------------------------------------------------------------------------------------

// A control character would break the row it stands in; it is shown as its escape.
std::string printable(const std::string& text) {
    std::string out;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '\n') {
            out += "\\n";
        } else if (c == '\t') {
            out += "\\t";
        } else if (byte < 0x20 || byte == 0x7f) {
            static const char digits[] = "0123456789abcdef";
            out += std::string("\\x") + digits[byte >> 4] + digits[byte & 0xf];
        } else {
            out += c;
        }
    }
    return out;
}

// Rows of cells printed with each column as wide as its widest cell, two blanks apart; the last
// cell of a row is not padded. Heading rows stand alone and set no width.
class Table {
public:
    void heading(const std::string& text) { rows_.push_back({true, {printable(text)}}); }
    void row(std::vector<std::string> cells) {
        for (std::string& cell : cells) {
            cell = printable(cell);
        }
        rows_.push_back({false, std::move(cells)});
    }

    std::string render() const {
        std::vector<std::size_t> widths;
        for (const Row& r : rows_) {
            if (r.heading) {
                continue;
            }
            widths.resize(std::max(widths.size(), r.cells.size()), 0);
            for (std::size_t i = 0; i < r.cells.size(); ++i) {
                widths[i] = std::max(widths[i], r.cells[i].size());
            }
        }
        std::string out;
        for (const Row& r : rows_) {
            if (r.heading) {
                out += r.cells.front() + '\n';
                continue;
            }
            std::string line = "  ";
            for (std::size_t i = 0; i < r.cells.size(); ++i) {
                line += r.cells[i];
                if (i + 1 < r.cells.size()) {
                    line.append(widths[i] - r.cells[i].size() + 2, ' ');
                }
            }
            line.erase(line.find_last_not_of(' ') + 1);
            out += line + '\n';
        }
        return out;
    }

private:
    struct Row {
        bool heading;
        std::vector<std::string> cells;
    };
    std::vector<Row> rows_;
};

std::string joined(const std::vector<std::string>& items, const std::string& separator) {
    std::string text;
    for (const std::string& item : items) {
        text += (text.empty() ? "" : separator) + item;
    }
    return text;
}

// The notes column: what else there is to know, then the description.
std::string notes(std::vector<std::string> facts, const std::string& description) {
    if (!description.empty()) {
        facts.push_back(description);
    }
    return joined(facts, "; ");
}

std::string shownText(const std::optional<std::string>& text) {
    if (!text) {
        return "?";
    }
    return text->empty() ? "\"\"" : *text;
}

std::vector<std::string> propertyRow(const PropertyDescription& p) {
    std::vector<std::string> facts;
    std::string origin = originName(p.origin);
    if (p.defaultValue != p.value) {
        origin += " (default " + shownText(p.defaultValue) + ")";
    }
    if (!p.value) {
        facts.push_back("unreadable: " + p.error);
    }
    if (!p.linkTarget.empty()) {
        facts.push_back("= " + p.linkTarget);
    }
    if (!p.choices.empty()) {
        facts.push_back("choices " + joined(p.choices, ", "));
    }
    return {"property",
            p.name,
            p.type,
            shownText(p.value),
            origin,
            p.constraints ? p.constraints->text() : std::string(),
            notes(facts, p.description)};
}

std::string queueText(const QueueDescription& q) {
    return "queue " + std::to_string(q.size) + "/" + std::to_string(q.capacity) + ", " +
           std::to_string(q.dropped) + " dropped";
}

std::vector<std::string> outputFacts(const OutputDescription& o) {
    std::vector<std::string> facts;
    if (!o.feeds.empty()) {
        facts.push_back("-> " + joined(o.feeds, ", "));
    }
    if (o.otherSubscribers != 0) {
        facts.push_back(std::to_string(o.otherSubscribers) + " other subscriber" +
                        (o.otherSubscribers == 1 ? "" : "s"));
    }
    return facts;
}

// The described root by its own name, or as "(root)" when it has none; other nodes by name.
std::string titleOf(const NodeDescription& n) {
    return !n.path.empty() || !n.name.empty() ? n.name : std::string(kRootTitle);
}

std::string nodeHeading(const NodeDescription& n) {
    return (n.path.empty() ? titleOf(n) : n.path) + ": " + stateName(n.state);
}

// ---- dot --------------------------------------------------------------------------------------

// Graphviz reads its input as UTF-8; bytes that are not are replaced as the JSON writer does.
std::string validUtf8(const std::string& text) {
    return Json::parse(dumpJson(Json(text), -1)).get<std::string>();
}

std::string quoted(const std::string& text) {
    std::string out = "\"";
    for (const char c : validUtf8(text)) {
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
    for (const char c : validUtf8(text)) {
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
    const std::string title = titleOf(n);
    std::string label = "<TABLE BORDER=\"0\" CELLBORDER=\"1\" CELLSPACING=\"0\" CELLPADDING=\"4\">";
    label += "<TR><TD BGCOLOR=\"lightgrey\"><B>" + html(title) + "</B><BR/>" +
             html(stateName(n.state)) + "</TD></TR>";
    for (std::size_t i = 0; i < n.inputs.size(); ++i) {
        const InputDescription& in = n.inputs[i];
        std::string text = "&#9654; " + html(in.name);
        if (in.queue) {
            text += "<BR/><FONT POINT-SIZE=\"10\">" + html(queueText(*in.queue)) + "</FONT>";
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
        out += inner + "label=<<B>" + html(titleOf(n)) + "</B><BR/>" + html(stateName(n.state)) +
               ">;\n";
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

std::string originName(ValueOrigin origin) {
    switch (origin) {
    case ValueOrigin::Default:
        return "default";
    case ValueOrigin::ConfigFile:
        return "config file";
    case ValueOrigin::CommandLine:
        return "command line";
    case ValueOrigin::Program:
        return "program";
    }
    return "unknown";
}

std::string stateName(NodeBase::State state) {
    switch (state) {
    case NodeBase::State::Uninitialized:
        return "uninitialized";
    case NodeBase::State::Initializing:
        return "initializing";
    case NodeBase::State::Idle:
        return "idle";
    case NodeBase::State::Starting:
        return "starting";
    case NodeBase::State::Running:
        return "running";
    case NodeBase::State::Stopping:
        return "stopping";
    case NodeBase::State::Deinitializing:
        return "deinitializing";
    }
    return "unknown";
}

TreeDescription detail::describeTree(const NodeBase& root, const LoadRecord* record) {
    TreeDescription tree;
    detail::forEachNode(root,
                        [&](const std::string& path, const std::string& key, const NodeBase& node) {
                            describeNode(key, node, path, root, record, tree);
                        });
    return tree;
}

TreeDescription describeTree(const NodeBase& root) { return detail::describeTree(root, nullptr); }

std::string toJson(const TreeDescription& tree) {
    Json nodes = Json::array();
    for (const NodeDescription& n : tree.nodes) {
        Json j;
        j["name"] = n.name;
        j["path"] = n.path;
        j["state"] = stateName(n.state);
        j["properties"] = listJson(n.properties, propertyJson);
        j["inputs"] = listJson(n.inputs, inputJson);
        j["outputs"] = listJson(n.outputs, outputJson);
        j["methods"] = listJson(n.methods, methodJson);
        nodes.push_back(std::move(j));
    }
    Json document;
    document["nodes"] = std::move(nodes);
    return dumpJson(document, 2) + "\n";
}

std::string toTable(const TreeDescription& tree) {
    Table table;
    table.row({"KIND", "NAME", "TYPE", "VALUE", "ORIGIN", "CONSTRAINTS", "NOTES"});
    for (const NodeDescription& n : tree.nodes) {
        table.heading(nodeHeading(n));
        for (const PropertyDescription& p : n.properties) {
            table.row(propertyRow(p));
        }
        for (const InputDescription& i : n.inputs) {
            std::vector<std::string> facts;
            if (i.queue) {
                facts.push_back(queueText(*i.queue));
            }
            table.row({"input", i.name, i.messageType, "", "", "", notes(facts, i.description)});
        }
        for (const OutputDescription& o : n.outputs) {
            table.row({"output", o.name, o.messageType, "", "", "",
                       notes(outputFacts(o), o.description)});
        }
        for (const MethodDescription& m : n.methods) {
            table.row({"method", m.name, m.argumentType + " -> " + m.resultType, "", "", "",
                       m.description});
        }
    }
    return table.render();
}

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
