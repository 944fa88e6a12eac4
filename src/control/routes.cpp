/*
 * Answers the endpoint's requests by path: the page, the node tree, metrics, property changes, and
 * the orders to save, quit or take a snapshot. operator() strips the query, matches the path and
 * lets a route run only under its one method. The tree and metrics start from app_.describe() and
 * add what is asked elsewhere, such as health and message counts. setProperties() checks the whole
 * request before it hands the changes to applyAll(). Rates rest on samples_, kept from one request
 * to the next and changed without a lock, so calls must not overlap.
 */
#include "routes.hpp"

#include "live_change.hpp"

#include <qn/describe.hpp>
#include <qn/extension.hpp>
#include <qn/health.hpp>

#include <boost/beast/http/verb.hpp>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstring>
#include <map>
#include <sstream>
#include <stdexcept>

namespace qn::control::detail {

namespace http = boost::beast::http;
using Json = nlohmann::json;

namespace {

const char* const kPropertiesPrefix = "/properties/";

std::string dumped(const Json& json) {
    return json.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
}

Reply jsonReply(const Json& json, unsigned status = 200) {
    return Reply{status, "application/json", dumped(json)};
}

// A label value of the text format: backslash, double quote and line feed escaped.
std::string label(const std::string& text) {
    std::string escaped;
    for (const char c : text) {
        if (c == '\\' || c == '"') {
            escaped += '\\';
            escaped += c;
        } else if (c == '\n') {
            escaped += "\\n";
        } else {
            escaped += c;
        }
    }
    return escaped;
}

// What a text of the request body is: a JSON text, or a number or truth value given as such.
std::optional<std::string> textOf(const Json& value, std::string& problem) {
    // A string is used without its quotes, so 5 and "5" both give the text 5, and a bare true
    // gives the text true.
    if (value.is_string()) {
        return value.get<std::string>();
    }
    if (value.is_number() || value.is_boolean()) {
        return value.dump();
    }
    problem = value.is_array()    ? "an array where a text was expected"
              : value.is_object() ? "an object where a text was expected"
                                  : "null where a text was expected";
    return std::nullopt;
}

// Every path a property of the tree below `node` answers to (`prefix` its own path and a dot):
// the node's own names first, then its children's, depth first in name order.
void addPropertyPaths(const NodeBase& node, const std::string& prefix,
                      std::vector<std::string>& paths) {
    for (const auto& entry : node.properties()) {
        paths.push_back(prefix + entry.first);
    }
    for (const auto& [name, child] : node.nodes()) {
        addPropertyPaths(*child, prefix + name + ".", paths);
    }
}

// A duration in seconds, the unit of the text format.
std::string seconds(std::chrono::nanoseconds duration) {
    // 1500000 ns give 0.0015. Nine significant digits with sign, point and exponent take at most
    // 16 characters, so the buffer suffices.
    char text[32];
    std::snprintf(text, sizeof text, "%.9g", static_cast<double>(duration.count()) / 1e9);
    return text;
}

// One summary of a latency: its quantiles and count, under `labels`.
void summaryLines(std::ostream& out, const char* family, const std::string& labels,
                  const LatencySummary& summary) {
    // A pair becomes a line such as family{input="a.in",stage="handling",quantile="0.5"} 0.0015.
    // `labels` must be escaped already and not empty, since a comma follows it.
    const std::pair<const char*, std::chrono::nanoseconds> quantiles[] = {
        {"0.5", summary.p50}, {"0.9", summary.p90}, {"0.99", summary.p99}};
    for (const auto& [quantile, value] : quantiles) {
        out << family << "{" << labels << ",quantile=\"" << quantile << "\"} " << seconds(value)
            << "\n";
    }
    out << family << "_count{" << labels << "} " << summary.count << "\n";
}

} // namespace

// Writes one family after another and goes over the inputs anew for each, because the text format
// wants the lines of a family together under its HELP and TYPE lines. An untraced tree gives an
// empty string, so metrics() can append the result either way.
std::string tracingMetrics(const TreeDescription& tree) {
    if (!tree.traced) {
        return {};
    }
    // Each stage of an input's latency, and whether the input has it.
    struct Stage {
        const char* name;
        // A pointer to member, so that one loop can read each of the three summaries from an
        // InputLatency with `latency->*stage.summary`.
        LatencySummary InputLatency::*summary;
        bool queuedOnly;
    };
    const Stage stages[] = {
        {"send_to_handling", &InputLatency::delivery, false},
        {"in_queue", &InputLatency::queueWait, true},
        {"handling", &InputLatency::handling, false},
    };
    // Pointers into `tree`, which must not change during the call. Only inputs with a latency and
    // outputs with a rate get in, so the loops below dereference those optionals without a test.
    std::vector<const InputDescription*> inputs;
    std::vector<const OutputDescription*> outputs;
    for (const NodeDescription& node : tree.nodes) {
        for (const InputDescription& input : node.inputs) {
            if (input.latency) {
                inputs.push_back(&input);
            }
        }
        for (const OutputDescription& output : node.outputs) {
            if (output.rate) {
                outputs.push_back(&output);
            }
        }
    }
    // Labels of an input's stage; the input's path is the one its description gives.
    const auto stageLabels = [](const std::string& path, const char* stage) {
        return "input=\"" + label(path) + "\",stage=\"" + stage + "\"";
    };
    std::ostringstream out;
    out << "# HELP quenor_input_latency_seconds Latency at the input while tracing is on: "
           "send_to_handling from the send to the start of handling, in_queue the wait in its "
           "queue, handling the handling itself.\n"
           "# TYPE quenor_input_latency_seconds summary\n";
    for (const InputDescription* input : inputs) {
        const InputLatency* latency = &*input->latency;
        for (const Stage& stage : stages) {
            // An input without a queue gets two stages instead of three: in_queue is left out
            // rather than reported for a queue that is not there.
            if (!stage.queuedOnly || latency->queued) {
                summaryLines(out, "quenor_input_latency_seconds",
                             stageLabels(input->path, stage.name), latency->*stage.summary);
            }
        }
    }
    // The summary type has no place for a maximum, so it goes out as a gauge of its own.
    out << "# HELP quenor_input_latency_max_seconds The largest latency at the input while "
           "tracing is on, by stage.\n"
           "# TYPE quenor_input_latency_max_seconds gauge\n";
    for (const InputDescription* input : inputs) {
        const InputLatency* latency = &*input->latency;
        for (const Stage& stage : stages) {
            if (!stage.queuedOnly || latency->queued) {
                out << "quenor_input_latency_max_seconds{" << stageLabels(input->path, stage.name)
                    << "} " << seconds((latency->*stage.summary).max) << "\n";
            }
        }
    }
    out << "# HELP quenor_chain_age_seconds Age of the message since its first send, at the "
           "start of handlings of the input that sent nothing further.\n"
           "# TYPE quenor_chain_age_seconds summary\n";
    for (const InputDescription* input : inputs) {
        const InputLatency* latency = &*input->latency;
        // Inputs that do not end a chain get no age line; the same test guards the maximum below.
        if (latency->chainEnd) {
            summaryLines(out, "quenor_chain_age_seconds", "input=\"" + label(input->path) + "\"",
                         latency->age);
        }
    }
    out << "# HELP quenor_chain_age_max_seconds The largest age at the chain end.\n"
           "# TYPE quenor_chain_age_max_seconds gauge\n";
    for (const InputDescription* input : inputs) {
        const InputLatency* latency = &*input->latency;
        if (latency->chainEnd) {
            out << "quenor_chain_age_max_seconds{input=\"" << label(input->path) << "\"} "
                << seconds(latency->age.max) << "\n";
        }
    }
    out << "# HELP quenor_output_rate_per_second Messages the output sent a second, over the last "
           "second, while tracing is on.\n"
           "# TYPE quenor_output_rate_per_second gauge\n";
    for (const OutputDescription* output : outputs) {
        char rate[32];
        std::snprintf(rate, sizeof rate, "%.9g", output->rate->rate);
        out << "quenor_output_rate_per_second{output=\"" << label(output->path) << "\"} " << rate
            << "\n";
    }
    return out.str();
}

Reply Routes::operator()(const Request& request) {
    std::string target(request.target());
    // Without a '?' find gives npos and the whole target stays. Nothing is percent-decoded, so a
    // property path has to arrive in its plain form.
    target = target.substr(0, target.find('?'));
    const http::verb method = request.method();
    // `answer` is called only once the method has matched, so a GET on /quit gets a 405 and quits
    // nothing. HEAD passes refusal() as a read but gets a 405 here, since no route allows it.
    const auto only = [&](http::verb allowed, auto&& answer) -> Reply {
        if (method != allowed) {
            return errorReply(405,
                              {std::string(http::to_string(method)) + " " + target +
                               " is not served; use " + std::string(http::to_string(allowed))});
        }
        return answer();
    };
    if (target == "/") {
        return only(http::verb::get, [] { return Reply{200, "text/html; charset=utf-8", kPage}; });
    }
    if (target == "/tree") {
        return only(http::verb::get, [this] { return tree(); });
    }
    if (target == "/metrics") {
        return only(http::verb::get, [this] {
            return Reply{200, "text/plain; version=0.0.4; charset=utf-8", metrics()};
        });
    }
    if (target == "/properties") {
        return only(http::verb::put, [&] { return setProperties(request.body()); });
    }
    // "/properties/a.gain" asks for "a.gain". The bare "/properties" was matched above and lacks
    // the final slash, so it cannot land here; "/properties/" gives an empty path, which
    // property() then looks up.
    if (target.compare(0, std::strlen(kPropertiesPrefix), kPropertiesPrefix) == 0) {
        return only(http::verb::get,
                    [&] { return property(target.substr(std::strlen(kPropertiesPrefix))); });
    }
    if (target == "/save") {
        return only(http::verb::post, [this] { return save(); });
    }
    if (target == "/quit") {
        return only(http::verb::post, [this] { return quit(); });
    }
    if (target == "/snapshot") {
        return only(http::verb::post, [this] { return snapshot(); });
    }
    return errorReply(404, {"no route " + target});
}

// The first call for a path stores a sample and has no rate to give. Later calls renew the rate
// only when a second or more has passed: from 100 messages to 150 in 2 s gives 25, and a call half
// a second later still returns 25. Clients asking at nearly the same time thus share one
// measurement instead of cutting each other's interval short.
std::optional<double> Routes::rateOf(const OutputCounter& counter) {
    const auto now = std::chrono::steady_clock::now();
    // Relaxed is enough: the count is used by itself, and no other data is read on the strength of
    // it.
    const unsigned long messages = counter.messages->load(std::memory_order_relaxed);
    const auto [found, first] = samples_.try_emplace(counter.path, Sample{now, messages, {}});
    Sample& sample = found->second;
    const std::chrono::duration<double> elapsed = now - sample.time;
    if (!first && elapsed.count() >= 1.0) {
        sample.rate = static_cast<double>(messages - sample.messages) / elapsed.count();
        sample.time = now;
        sample.messages = messages;
    }
    return sample.rate;
}

// Parses the text toJson() writes, so that fields can be added to it. Since property() builds on
// this as well, reading a single property can also move the rate samples on.
Json Routes::liveTree() {
    Json tree = Json::parse(toJson(app_.describe()));
    NodeBase& root = *app_.rootNode();
    std::map<std::string, const OutputCounter*> counters;
    if (counters_ != nullptr) {
        for (const OutputCounter& counter : *counters_) {
            counters[counter.path] = &counter;
        }
    }
    for (Json& node : tree["nodes"]) {
        const std::string path = node["path"].get<std::string>();
        const HealthReport health = path.empty() ? root.health() : root.node(path)->health();
        node["health"] = {{"state", healthName(health.health)}, {"reason", health.reason}};
        for (Json& p : node["properties"]) {
            // Stays false when the lookup throws, so the property is still listed, as one that
            // cannot be set now.
            bool live = false;
            try {
                live = isLive(*root.property(p["path"].get<std::string>()));
            } catch (const std::out_of_range&) {
                // A name with a dot in it, which no path reaches.
            }
            p["live"] = live;
        }
        for (Json& output : node["outputs"]) {
            const auto found = counters.find(output["path"].get<std::string>());
            // Beside what tracing measures ("rate", when the tree is traced): the endpoint's
            // own count, made whether tracing is on or not.
            if (found == counters.end()) {
                // Null, not zero, which would claim a count that nobody made; the keys are there
                // either way.
                output["messages"] = nullptr;
                output["messagesPerSecond"] = nullptr;
                continue;
            }
            // The endpoint's counting function is none of the program's subscribers.
            Json& others = output["otherSubscribers"];
            // The guard keeps an unsigned zero from wrapping: 3 becomes 2, while 0 stays 0.
            if (others.get<std::size_t>() > 0) {
                others = others.get<std::size_t>() - 1;
            }
            output["messages"] = found->second->messages->load(std::memory_order_relaxed);
            const std::optional<double> rate = rateOf(*found->second);
            output["messagesPerSecond"] = rate ? Json(*rate) : Json(nullptr);
        }
    }
    return tree;
}

Reply Routes::tree() { return jsonReply(liveTree()); }

Reply Routes::property(const std::string& path) {
    // Searches the same JSON that /tree sends, so both show the same fields, `live` included, at
    // the cost of building the whole tree for one property.
    const Json tree = liveTree();
    for (const Json& node : tree["nodes"]) {
        for (const Json& p : node["properties"]) {
            if (p["path"] == path) {
                return jsonReply(p);
            }
        }
    }
    return errorReply(404, {"no property \"" + path + "\""});
}

// Works in two phases. The loop checks the entries and gathers their problems, so the client sees
// them together and nothing has been set when they are returned; only then does applyAll() set the
// values.
Reply Routes::setProperties(const std::string& body) {
    Json request;
    try {
        request = Json::parse(body);
    } catch (const Json::exception& e) {
        return errorReply(400, {std::string("the body is not JSON: ") + e.what()});
    }
    if (!request.is_object()) {
        return errorReply(400, {"the body must be a JSON object of property paths and texts"});
    }
    NodeBase& root = *app_.rootNode();
    std::vector<std::string> problems;
    std::vector<Change> changes;
    // Several names of one datum (a published link and the child's own path) given different
    // texts: refused, as the command line refuses it.
    std::map<const ValueBase*, std::pair<std::string, std::string>> byDatum;
    std::vector<std::string> paths;
    for (const auto& [path, given] : request.items()) {
        std::string problem;
        const std::optional<std::string> text = textOf(given, problem);
        PropertyBase* property = nullptr;
        try {
            property = root.property(path);
        } catch (const std::out_of_range&) {
            // Gathered only when a path is unknown.
            if (paths.empty()) {
                addPropertyPaths(root, "", paths);
            }
            problems.push_back(ApplicationExtension::unknownKey(path, paths));
            continue;
        }
        if (!text) {
            problems.push_back(path + ": " + problem);
            continue;
        }
        problem = property->value().checkText(*text);
        if (!problem.empty()) {
            problems.push_back(path + ": " + problem);
            continue;
        }
        // This test is also what lets setLive() in live_change.cpp use the result of
        // liveProperty() without checking it for null.
        if (!isLive(*property)) {
            problems.push_back(path + ": not settable while running");
            continue;
        }
        // Keyed by the address of the value, which its names share. With "1" under two names the
        // second is dropped and one change remains; "1" and "2" are a problem, and so are "1" and
        // "1.0", since the texts are compared. The reply then lists the first name only.
        const auto [seen, first] = byDatum.emplace(&property->value(), std::make_pair(path, *text));
        if (!first) {
            if (seen->second.second != *text) {
                problems.push_back(seen->second.first + " and " + path +
                                   " set the same property differently");
            }
            continue;
        }
        changes.push_back(Change{path, property, *text, {}});
    }
    if (!problems.empty()) {
        return errorReply(400, problems);
    }
    // Can still fail although the texts passed checkText(), as a setter may throw while the tree
    // runs.
    const std::vector<std::string> failures = applyAll(changes);
    if (!failures.empty()) {
        return errorReply(400, failures);
    }
    // Made an object explicitly, so that an empty request gets {} under "values" and not null. The
    // texts are those the properties took, which may differ from the ones sent.
    Json values = Json::object();
    for (const Change& change : changes) {
        values[change.path] = change.taken;
    }
    return jsonReply(Json{{"values", values}});
}

Reply Routes::save() {
    // 409 because the request itself is in order and the program's state stands in the way.
    if (app_.configFile().empty()) {
        return errorReply(409, {"no configuration file is used"});
    }
    app_.writeToConfig();
    return jsonReply(Json{{"saved", app_.configFile()}});
}

Reply Routes::quit() {
    app_.requestQuit();
    // 202, not 200: when this answer is made, quitting has been requested but not completed.
    return jsonReply(Json{{"quitting", true}}, 202);
}

Reply Routes::snapshot() {
    if (!snapshot_) {
        return errorReply(409, {"recording is off: no recorder takes snapshots in this program"});
    }
    // A logic_error is taken as a wrong state and gets a 409. Other exceptions leave this method;
    // HttpServer::serve answers those derived from std::exception with a 500.
    try {
        return jsonReply(Json{{"snapshot", snapshot_()}});
    } catch (const std::logic_error& e) {
        // The recorder is not in a state to take one (recording off, not in snapshot mode).
        return errorReply(409, {e.what()});
    }
}

std::string Routes::metrics() const {
    // One description serves the whole reply, the tracing part included, so states, queues and
    // latencies come from the same call. Health is asked of the nodes separately.
    const TreeDescription tree = app_.describe();
    std::ostringstream out;
    out << "# HELP quenor_node_state Lifecycle state of the node: 0 uninitialized, 1 "
           "initializing, 2 idle, 3 starting, 4 running, 5 stopping, 6 deinitializing.\n"
           "# TYPE quenor_node_state gauge\n";
    for (const NodeDescription& node : tree.nodes) {
        // The enumerator's number is the value sent, so the list in the HELP line must follow the
        // enum; the same holds for health below.
        out << "quenor_node_state{node=\"" << label(node.path) << "\"} "
            << static_cast<int>(node.state) << "\n";
    }
    out << "# HELP quenor_node_health Health of the node: 0 ok, 1 degraded, 2 failed.\n"
           "# TYPE quenor_node_health gauge\n";
    const NodeBase& root = *app_.rootNode();
    for (const NodeDescription& node : tree.nodes) {
        const HealthReport health =
            node.path.empty() ? root.health() : root.node(node.path)->health();
        out << "quenor_node_health{node=\"" << label(node.path) << "\"} "
            << static_cast<int>(health.health) << "\n";
    }
    // The queue metrics differ only in their heading and the number read, so a table drives them.
    // `read` is a plain function pointer, which works because the lambdas capture nothing; the
    // casts give them one return type.
    struct Family {
        const char* name;
        const char* type;
        const char* help;
        unsigned long (*read)(const QueueDescription&);
    };
    const Family families[] = {
        {"quenor_queue_messages", "gauge", "Messages waiting in the queue of the input.",
         [](const QueueDescription& q) { return static_cast<unsigned long>(q.size); }},
        {"quenor_queue_capacity", "gauge", "The most messages the queue of the input holds.",
         [](const QueueDescription& q) { return static_cast<unsigned long>(q.capacity); }},
        {"quenor_queue_dropped_total", "counter",
         "Messages the full queue of the input dropped, oldest first.",
         [](const QueueDescription& q) { return q.dropped; }},
    };
    // Families outside, nodes inside, to keep the lines of a family under its heading. Inputs
    // without a queue are left out.
    for (const Family& family : families) {
        out << "# HELP " << family.name << " " << family.help << "\n# TYPE " << family.name << " "
            << family.type << "\n";
        for (const NodeDescription& node : tree.nodes) {
            for (const InputDescription& input : node.inputs) {
                if (input.queue) {
                    out << family.name << "{input=\"" << label(input.path) << "\"} "
                        << family.read(*input.queue) << "\n";
                }
            }
        }
    }
    // Without a list of counters the family is left out, heading included.
    if (counters_ != nullptr) {
        out << "# HELP quenor_output_messages_total Messages the output sent since the endpoint "
               "started.\n# TYPE quenor_output_messages_total counter\n";
        for (const OutputCounter& counter : *counters_) {
            out << "quenor_output_messages_total{output=\"" << label(counter.path) << "\"} "
                << counter.messages->load(std::memory_order_relaxed) << "\n";
        }
    }
    out << tracingMetrics(tree);
    return out.str();
}

} // namespace qn::control::detail
