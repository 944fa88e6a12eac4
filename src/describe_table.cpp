// The description of a tree as a table for people: one row per element under a heading per node.
#include <qn/describe.hpp>

#include "describe_render.hpp"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qn {

namespace {

// A control character would break the row it stands in; it is shown as its escape.
std::string printable(const std::string& text) {
    std::string out;
    for (const char c : text) {
        // Where plain char is signed, bytes from 0x80 up are negative and would pass the test for
        // control characters below; as unsigned they are copied through, which keeps UTF-8 text
        // intact.
        const auto byte = static_cast<unsigned char>(c);
        if (c == '\n') {
            out += "\\n";
        } else if (c == '\t') {
            out += "\\t";
        } else if (byte < 0x20 || byte == 0x7f) {
            // The high half of the byte picks the first digit and the low half the second: 0x1b
            // becomes \x1b.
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
    // Texts are escaped as they are stored, by heading and row alike, so render measures exactly
    // what it prints.
    void heading(const std::string& text) { rows_.push_back({true, {printable(text)}}); }
    void row(std::vector<std::string> cells) {
        for (std::string& cell : cells) {
            cell = printable(cell);
        }
        rows_.push_back({false, std::move(cells)});
    }

    std::string render() const {
        // Two passes are needed: no row can be padded before the widest cell of each column is
        // known.
        std::vector<std::size_t> widths;
        for (const Row& r : rows_) {
            if (r.heading) {
                continue;
            }
            // Rows may differ in their number of cells; the list of widths grows to the longest
            // row and never shrinks.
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
                    // In a column whose widest cell is "property" (8), "input" (5) is followed by
                    // 8 - 5 + 2 = 5 blanks.
                    line.append(widths[i] - r.cells[i].size() + 2, ' ');
                }
            }
            // Empty cells at the end of a row leave only padding behind, which is cut here. For a
            // line of blanks alone the search gives npos, and npos + 1 wraps to 0, so the whole
            // line is erased.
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

// The separator goes in only once there is text before it, so empty items at the front leave no
// stray separator.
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

// A missing text shows as a question mark and an empty one as a pair of quotes, so neither looks
// like a blank cell.
std::string shownText(const std::optional<std::string>& text) {
    if (!text) {
        return "?";
    }
    return text->empty() ? "\"\"" : *text;
}

std::vector<std::string> propertyRow(const PropertyDescription& p) {
    std::vector<std::string> facts;
    std::string origin = originName(p.origin);
    // Two optionals are compared here: a missing one differs from any text, and two missing ones
    // are equal. An unreadable value with a known default therefore still shows that default, and
    // a value without a default shows "(default ?)".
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
    // The seven cells follow the order of the titles in toTable, with the notes last, where its
    // row helper expects them.
    return {"property",
            p.name,
            p.type,
            shownText(p.value),
            origin,
            p.constraints ? p.constraints->text() : std::string(),
            notes(facts, p.description)};
}

std::vector<std::string> outputFacts(const OutputDescription& o) {
    std::vector<std::string> facts;
    if (!o.feeds.empty()) {
        facts.push_back("-> " + joined(o.feeds, ", "));
    }
    // The count is left out when zero, and the plural follows it: "1 other subscriber", "2 other
    // subscribers".
    if (o.otherSubscribers != 0) {
        facts.push_back(std::to_string(o.otherSubscribers) + " other subscriber" +
                        (o.otherSubscribers == 1 ? "" : "s"));
    }
    return facts;
}

// "35.2us/80.1us/120us, count 90"; nothing without samples.
std::string latencyText(const LatencySummary& s) {
    if (s.count == 0) {
        return "";
    }
    return formatLatency(s.p50) + "/" + formatLatency(s.p99) + "/" + formatLatency(s.max) +
           ", count " + std::to_string(s.count);
}

std::string rateText(const OutputRate& rate) {
    // Nothing sent gives an empty cell rather than a rate of zero. Otherwise a rate of 29.97 with
    // 300 sent reads "30.0/s, sent 300".
    if (rate.sent == 0) {
        return "";
    }
    char text[32];
    std::snprintf(text, sizeof text, "%.1f/s", rate.rate);
    return std::string(text) + ", sent " + std::to_string(rate.sent);
}

// The root has an empty path, so its title stands in for it. Health is mentioned only when it is
// not Ok, with the reason if there is one.
std::string nodeHeading(const NodeDescription& n) {
    std::string heading =
        (n.path.empty() ? detail::titleOf(n) : n.path) + ": " + stateName(n.state);
    if (n.health.health != Health::Ok) {
        heading += ", " + healthName(n.health.health);
        if (!n.health.reason.empty()) {
            heading += ": " + n.health.reason;
        }
    }
    return heading;
}

} // namespace

std::string toTable(const TreeDescription& tree) {
    // One table holds all nodes, so the columns line up across the whole output and not just
    // within a node.
    Table table;
    // A traced description has its three columns of measurements before the notes.
    const auto row = [&table, &tree](std::vector<std::string> cells,
                                     std::vector<std::string> measured = {"", "", ""}) {
        // The measurements go in just before the last cell, so each row must end with its notes.
        // Tracing turns 7 cells into 10, and the three empty defaults keep the notes in their
        // column for rows that measure nothing.
        if (tree.traced) {
            cells.insert(cells.end() - 1, measured.begin(), measured.end());
        }
        table.row(std::move(cells));
    };
    // The titles are an ordinary row, not a heading, so that they count towards the column widths.
    row({"KIND", "NAME", "TYPE", "VALUE", "ORIGIN", "CONSTRAINTS", "NOTES"},
        {"LATENCY p50/p99/max", "AGE p50/p99/max", "RATE"});
    for (const NodeDescription& n : tree.nodes) {
        table.heading(nodeHeading(n));
        for (const PropertyDescription& p : n.properties) {
            row(propertyRow(p));
        }
        for (const InputDescription& i : n.inputs) {
            std::vector<std::string> facts;
            if (i.queue) {
                facts.push_back(detail::queueText(*i.queue));
            }
            // Without the test for samples, latencyText would return nothing and leave a bare "in
            // queue" in the notes.
            if (i.latency && i.latency->queued && i.latency->queueWait.count != 0) {
                facts.push_back("in queue " + latencyText(i.latency->queueWait));
            }
            // An input fills the latency column, and the age column only if it ends a chain; the
            // rate column belongs to outputs.
            row({"input", i.name, i.messageType, "", "", "", notes(facts, i.description)},
                {i.latency ? latencyText(i.latency->delivery) : "",
                 i.latency && i.latency->chainEnd ? latencyText(i.latency->age) : "", ""});
        }
        for (const OutputDescription& o : n.outputs) {
            row({"output", o.name, o.messageType, "", "", "", notes(outputFacts(o), o.description)},
                {"", "", o.rate ? rateText(*o.rate) : ""});
        }
        for (const MethodDescription& m : n.methods) {
            row({"method", m.name, m.argumentType + " -> " + m.resultType, "", "", "",
                 m.description});
        }
    }
    return table.render();
}

} // namespace qn
