// The description of a tree as a JSON document.
#include <qn/describe.hpp>

#include "describe_render.hpp"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qn {

namespace {

using Json = nlohmann::ordered_json;

// Both branches are built as Json so the conditional has one type. A missing text becomes null,
// while a present but empty one stays an empty string, so a reader can tell them apart.
Json optionalText(const std::optional<std::string>& text) {
    return text ? Json(*text) : Json(nullptr);
}

// The fields every element has, then `fields` in their order.
Json elementJson(const ElementDescription& e, const Json& fields) {
    // The ordered JSON type keeps insertion order, so these four keys come first in each element.
    Json j = {{"name", e.name},
              {"path", e.path},
              {"description", e.description},
              {"displayName", e.displayName}};
    // Assigning by key appends a new key at the end. A key that repeats one of the four above
    // would replace its value in place.
    for (const auto& field : fields.items()) {
        j[field.key()] = field.value();
    }
    return j;
}

Json propertyJson(const PropertyDescription& p) {
    Json j = elementJson(p, {{"type", p.type}, {"value", optionalText(p.value)}});
    // A value that could not be read is null here, and the error key appears only then to say why.
    if (!p.value) {
        j["error"] = p.error;
    }
    j["default"] = optionalText(p.defaultValue);
    j["origin"] = originName(p.origin);
    j["choices"] = p.choices;
    // Without constraints the key is still written, as null; the requirement inside it appears
    // only when there is one.
    if (p.constraints) {
        j["constraints"] = {{"minimum", optionalText(p.constraints->minimum)},
                            {"maximum", optionalText(p.constraints->maximum)},
                            {"minimumOpen", p.constraints->minimumOpen},
                            {"maximumOpen", p.constraints->maximumOpen},
                            {"allowed", p.constraints->allowed},
                            {"readOnly", p.constraints->readOnly}};
        if (!p.constraints->requirement.empty()) {
            j["constraints"]["requirement"] = p.constraints->requirement;
        }
    } else {
        j["constraints"] = nullptr;
    }
    j["linkTarget"] = p.linkTarget.empty() ? Json(nullptr) : Json(p.linkTarget);
    return j;
}

// The durations are written as bare numbers, so the unit is carried by the Ns suffix of the keys.
Json summaryJson(const LatencySummary& s) {
    return {{"count", s.count},
            {"p50Ns", s.p50.count()},
            {"p90Ns", s.p90.count()},
            {"p99Ns", s.p99.count()},
            {"maxNs", s.max.count()}};
}

Json inputJson(const InputDescription& i, bool traced) {
    Json queue = nullptr;
    if (i.queue) {
        queue = {{"capacity", i.queue->capacity},
                 {"size", i.queue->size},
                 {"dropped", i.queue->dropped}};
    }
    Json j = elementJson(i, {{"messageType", i.messageType}, {"queue", std::move(queue)}});
    // In an untraced description the key is left out altogether. In a traced one it is present
    // even for an input without measurements, as null, so "not traced" and "nothing measured" stay
    // distinct.
    if (traced) {
        Json latency = nullptr;
        if (i.latency) {
            const InputLatency& l = *i.latency;
            // The queue wait and the age are null where they do not apply, rather than summaries
            // full of zeros; chainEnd is written too, so that a null age explains itself.
            latency = {{"sendToHandling", summaryJson(l.delivery)},
                       {"inQueue", l.queued ? summaryJson(l.queueWait) : Json(nullptr)},
                       {"handling", summaryJson(l.handling)},
                       {"age", l.chainEnd ? summaryJson(l.age) : Json(nullptr)},
                       {"chainEnd", l.chainEnd}};
        }
        j["latency"] = std::move(latency);
    }
    return j;
}

Json outputJson(const OutputDescription& o, bool traced) {
    Json j = elementJson(o, {{"messageType", o.messageType},
                             {"feeds", o.feeds},
                             {"otherSubscribers", o.otherSubscribers}});
    // The same rule as for an input's latency: no key when untraced, null when traced without a
    // rate.
    if (traced) {
        j["rate"] =
            o.rate ? Json{{"sent", o.rate->sent}, {"perSecond", o.rate->rate}} : Json(nullptr);
    }
    return j;
}

Json methodJson(const MethodDescription& m) {
    return elementJson(m, {{"argumentType", m.argumentType}, {"resultType", m.resultType}});
}

template <typename Item, typename Convert>
Json listJson(const std::vector<Item>& items, const Convert& convert) {
    // Starting from an explicit array makes an empty list print as []; a default-constructed value
    // would print as null.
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

} // namespace

// A round trip does the repair: writing replaces each invalid sequence with U+FFFD, and parsing
// undoes the quotes and escapes that writing added. For example, the bytes "a", 0xff, "b" come
// back as "a", U+FFFD, "b", and valid text comes back unchanged. The indent of -1 asks for compact
// output.
std::string detail::validUtf8(const std::string& text) {
    return Json::parse(dumpJson(Json(text), -1)).get<std::string>();
}

std::string toJson(const TreeDescription& tree) {
    Json nodes = Json::array();
    for (const NodeDescription& n : tree.nodes) {
        Json j;
        j["name"] = n.name;
        j["path"] = n.path;
        j["state"] = stateName(n.state);
        // The health key is present for all nodes or for none, as this flag belongs to the whole
        // tree.
        if (tree.unhealthy) {
            j["health"] = {{"state", healthName(n.health.health)}, {"reason", n.health.reason}};
        }
        j["properties"] = listJson(n.properties, propertyJson);
        // listJson passes its converter the item alone, so the lambda supplies the tree's traced
        // flag.
        j["inputs"] = listJson(
            n.inputs, [&tree](const InputDescription& i) { return inputJson(i, tree.traced); });
        j["outputs"] = listJson(
            n.outputs, [&tree](const OutputDescription& o) { return outputJson(o, tree.traced); });
        j["methods"] = listJson(n.methods, methodJson);
        nodes.push_back(std::move(j));
    }
    Json document;
    document["nodes"] = std::move(nodes);
    return dumpJson(document, 2) + "\n";
}

} // namespace qn
