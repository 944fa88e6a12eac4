// quenor_bag: what a recording holds, a cut recording made whole, a recording's messages as JSON.
#include <qn/record/mcap.hpp>
#include <qn/record/schema.hpp>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <exception>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <sys/stat.h>

namespace {

using qn::record::McapReader;
using qn::record::MessageView;

const char* const kUsage =
    "usage: quenor_bag info FILE\n"
    "       quenor_bag recover FILE [OUTPUT]\n"
    "       quenor_bag export --json FILE [TOPIC...]\n"
    "  info     channels, types, counts, rates, time span, compression, and what was lost\n"
    "  recover  writes the index and summary of a file cut short (into OUTPUT, or in place);\n"
    "           only its complete chunks are kept, and the file is replaced only when whole\n"
    "  export   one JSON object per message and line, decoded from the schema's fields, with\n"
    "           its trace stamp when it has one (TOPIC/trace, named, gives the stamps' own "
    "lines)\n";

// Picks the largest binary unit in which the number is at least one, so 1023 stays "1023 B" and
// 1536 gives "1.5 KiB". GiB is the last step, and larger sizes simply grow: 2 TiB prints as
// "2048.00 GiB".
std::string bytesText(std::uint64_t bytes) {
    char text[64];
    if (bytes < 1024) {
        std::snprintf(text, sizeof text, "%llu B", static_cast<unsigned long long>(bytes));
    } else if (bytes < 1024ull * 1024) {
        std::snprintf(text, sizeof text, "%.1f KiB", static_cast<double>(bytes) / 1024.0);
    } else if (bytes < 1024ull * 1024 * 1024) {
        std::snprintf(text, sizeof text, "%.1f MiB", static_cast<double>(bytes) / 1048576.0);
    } else {
        std::snprintf(text, sizeof text, "%.2f GiB", static_cast<double>(bytes) / 1073741824.0);
    }
    return text;
}

// Takes nanoseconds since the Unix epoch and prints UTC with microseconds; what lies below a
// microsecond is cut, not rounded. 1500000999 ns gives 1 second and the fraction 500000, thus
// "1970-01-01T00:00:01.500000Z".
std::string timeText(std::uint64_t ns) {
    const std::time_t seconds = static_cast<std::time_t>(ns / 1000000000ull);
    std::tm parts{};
    gmtime_r(&seconds, &parts);
    char text[64];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &parts);
    char full[96];
    std::snprintf(full, sizeof full, "%s.%06lluZ", text,
                  static_cast<unsigned long long>((ns % 1000000000ull) / 1000));
    return full;
}

// Gives 0 when `stat` fails, so the size line still prints and the command goes on.
std::uint64_t fileSize(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 ? static_cast<std::uint64_t>(info.st_size) : 0;
}

// The topic whose trace stamps `channel` holds; null for a channel of messages.
const std::string* stampsOf(const qn::record::Channel& channel) {
    const auto of = channel.metadata.find(qn::record::kTraceOfKey);
    return of != channel.metadata.end() ? &of->second : nullptr;
}

// Tally of one channel during the scan in `info`. The two times are log times in file order and
// mean something only when `count` is above zero; for a channel of trace stamps only `count` is
// kept up.
struct TopicCount {
    std::uint64_t count = 0;
    std::uint64_t first = 0;
    std::uint64_t last = 0;
};

// Scans first and prints afterwards, because a file without a summary gives up its channels,
// schemas, chunks and metadata only as the scan passes them. An error in the scan therefore leaves
// before a single line is printed.
int info(const std::string& path) {
    McapReader reader(path);
    std::map<std::uint16_t, TopicCount> counts;
    std::uint64_t messages = 0;
    std::uint64_t stamps = 0;
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    // The counts of every message: from a scan, which also checks every CRC.
    reader.readMessages([&](const MessageView& m) {
        // Stamps are counted apart, so they add nothing to the message total, the time span or the
        // rates. `at` finds the channel because the reader refuses a message whose channel it has
        // not met.
        if (stampsOf(reader.channels().at(m.channelId)) != nullptr) {
            ++counts[m.channelId].count;
            ++stamps;
            return true;
        }
        TopicCount& t = counts[m.channelId];
        if (t.count == 0) {
            t.first = m.logTime;
        }
        t.last = m.logTime;
        ++t.count;
        // A minimum, since messages need not stand in the file in order of log time. The zero
        // count marks that `start` holds nothing yet; without it the initial 0 would stay the
        // smallest.
        if (messages == 0 || m.logTime < start) {
            start = m.logTime;
        }
        end = std::max(end, m.logTime);
        ++messages;
        return true;
    });
    // A closed file has the chunks in its summary; a cut one has only those the scan came across.
    const auto& chunks = reader.complete() ? reader.chunks() : reader.chunksRead();
    std::cout << "file:        " << path << "\n";
    std::cout << "size:        " << bytesText(fileSize(path)) << "\n";
    std::cout << "library:     " << reader.library() << "\n";
    if (reader.complete()) {
        std::cout << "state:       complete (summary and index)\n";
    } else {
        std::cout << "state:       cut short: readable up to byte " << reader.validEnd()
                  << "; quenor_bag recover makes it whole\n";
    }
    std::cout << "messages:    " << messages << "\n";
    std::uint64_t compressed = 0;
    std::uint64_t uncompressed = 0;
    std::set<std::string> kinds;
    for (const auto& c : chunks) {
        compressed += c.compressedSize;
        uncompressed += c.uncompressedSize;
        // Chunks stored as they are carry an empty compression name.
        kinds.insert(c.compression.empty() ? "none" : c.compression);
    }
    std::string kindText;
    for (const auto& k : kinds) {
        kindText += (kindText.empty() ? "" : ", ") + k;
    }
    std::cout << "chunks:      " << chunks.size();
    if (!chunks.empty()) {
        std::cout << " (" << kindText << "), " << bytesText(uncompressed) << " of records";
        // Chunks stored as they are have two equal sizes, so the ratio appears only when
        // compression changed the total: 250 bytes for 1000 of records prints "25.0%".
        if (compressed != uncompressed) {
            char ratio[32];
            std::snprintf(ratio, sizeof ratio, "%.1f%%",
                          100.0 * static_cast<double>(compressed) /
                              static_cast<double>(uncompressed));
            std::cout << " in " << bytesText(compressed) << " (" << ratio << ")";
        }
    }
    std::cout << "\n";
    if (messages > 0) {
        char duration[32];
        // Both ends come from the same messages, so `end` is not below `start` and the unsigned
        // difference cannot wrap.
        std::snprintf(duration, sizeof duration, "%.3f s", static_cast<double>(end - start) / 1e9);
        std::cout << "start:       " << timeText(start) << "\n";
        std::cout << "end:         " << timeText(end) << "\n";
        std::cout << "duration:    " << duration << "\n";
    }
    bool firstLine = true;
    // A set, so that a type shared by several channels is listed once, in name order.
    std::set<std::string> types;
    for (const auto& entry : reader.channels()) {
        if (stampsOf(entry.second) != nullptr) {
            continue;
        }
        const auto type = entry.second.metadata.find("type");
        types.insert(type != entry.second.metadata.end() ? type->second : "?");
    }
    for (const auto& type : types) {
        std::string encoding;
        for (const auto& s : reader.schemas()) {
            if (s.second.name == type) {
                encoding = " (schema " + s.second.encoding + ")";
            }
        }
        std::cout << (firstLine ? "types:       " : "             ") << type << encoding << "\n";
        firstLine = false;
    }
    // The longest topic sets the column width of the lines below. Channels of stamps get no line
    // there, so they do not widen it; their counts are summed under the topic they belong to.
    std::size_t width = 0;
    std::map<std::string, std::uint64_t> stamped;
    for (const auto& entry : reader.channels()) {
        if (const std::string* of = stampsOf(entry.second)) {
            stamped[*of] += counts[entry.first].count;
        } else {
            width = std::max(width, entry.second.topic.size());
        }
    }
    firstLine = true;
    std::map<std::string, std::uint64_t> topicCounts;
    for (const auto& entry : reader.channels()) {
        if (stampsOf(entry.second) != nullptr) {
            continue;
        }
        // A channel without messages gets a zero tally here, so it is still listed, with 0
        // messages and no rate.
        const TopicCount t = counts[entry.first];
        topicCounts[entry.second.topic] += t.count;
        char rate[32] = "";
        // The rate counts the gaps between messages: 11 messages over one second have 10 gaps and
        // give "10.00 Hz". The test keeps out a single message and equal times, which would divide
        // by zero, and a last time before the first, which would wrap.
        if (t.count > 1 && t.last > t.first) {
            std::snprintf(rate, sizeof rate, "%.2f Hz",
                          static_cast<double>(t.count - 1) * 1e9 /
                              static_cast<double>(t.last - t.first));
        }
        const auto type = entry.second.metadata.find("type");
        char line[512];
        std::snprintf(line, sizeof line, "%-*s %8llu msgs  %10s  %s", static_cast<int>(width),
                      entry.second.topic.c_str(), static_cast<unsigned long long>(t.count), rate,
                      type != entry.second.metadata.end() ? type->second.c_str() : "?");
        std::cout << (firstLine ? "topics:      " : "             ") << line << " ("
                  << entry.second.messageEncoding << ")\n";
        firstLine = false;
    }
    if (stamps > 0) {
        // Messages sent while tracing was on carry a stamp, in the channel TOPIC/trace.
        std::string text;
        for (const auto& s : stamped) {
            text += (text.empty() ? "" : ", ") + s.first + " " + std::to_string(s.second) + " of " +
                    std::to_string(topicCounts[s.first]);
        }
        std::cout << "traced:      " << text << " (trace stamps in TOPIC"
                  << qn::record::kTraceChannelSuffix << ")\n";
    }
    const auto losses = reader.metadata().find("quenor.losses");
    if (losses != reader.metadata().end()) {
        std::uint64_t total = 0;
        std::string text;
        for (const auto& l : losses->second) {
            // The counts are stored as decimal text. A value that does not begin with a number
            // makes `stoull` throw, which ends the command through the handler in `main`.
            total += std::stoull(l.second);
            if (l.second != "0") {
                text += (text.empty() ? "" : ", ") + l.first + " " + l.second;
            }
        }
        std::cout << "lost:        " << (total == 0 ? "none" : text) << "\n";
    } else {
        std::cout << "lost:        not known (the recording did not end normally)\n";
    }
    return 0;
}

// A complete file is left alone only when it would be rewritten onto itself; with another OUTPUT
// it goes through `recoverFile` like a cut one.
int recover(const std::string& path, const std::string& output) {
    {
        // The block closes this reader before `recoverFile` opens the file anew and possibly
        // renames another over it.
        McapReader reader(path);
        if (reader.complete() && output == path) {
            std::cout << path << ": complete, nothing to recover\n";
            return 0;
        }
    }
    const std::uint64_t kept = qn::record::recoverFile(path, output);
    std::cout << output << ": " << kept << " messages kept, index and summary written\n";
    return 0;
}

// Decides at a channel's first message whether it is wanted and how it is decoded, and keeps both
// by channel id. A stamp is held back until the next message of its topic, so it has to stand
// before that message in the file to be joined to it.
int exportJson(const std::string& path, const std::vector<std::string>& topics) {
    McapReader reader(path);
    std::map<std::uint16_t, qn::record::FieldType> layouts;
    std::map<std::uint16_t, bool> wanted;
    // The stamp met last for each topic, as JSON, waiting for its message (same sequence).
    std::map<std::string, std::pair<std::uint32_t, std::string>> stamps;
    const auto named = [&](const std::string& topic) {
        return std::find(topics.begin(), topics.end(), topic) != topics.end();
    };
    reader.readMessages([&](const MessageView& m) {
        const auto& channel = reader.channels().at(m.channelId);
        const std::string* stampsFor = stampsOf(channel);
        auto want = wanted.find(m.channelId);
        if (want == wanted.end()) {
            // A channel of stamps is decoded for its topic's messages; it has lines of its own
            // only when named.
            const bool yes = stampsFor != nullptr
                                 ? named(channel.topic) || topics.empty() || named(*stampsFor)
                                 : topics.empty() || named(channel.topic);
            want = wanted.emplace(m.channelId, yes).first;
            // Messages that are JSON already need no layout. The others are checked only when
            // wanted, so a channel that was not asked for cannot stop the export with an unknown
            // schema.
            if (yes && channel.messageEncoding != "json") {
                const auto schema = reader.schemas().find(channel.schemaId);
                if (channel.schemaId == 0 || schema == reader.schemas().end() ||
                    schema->second.encoding != qn::record::kLayoutSchemaEncoding) {
                    throw std::runtime_error(path + ": " + channel.topic +
                                             ": no field layout in the file, so its messages "
                                             "cannot be decoded");
                }
                layouts[m.channelId] = qn::record::parseLayout(schema->second.data);
            }
        }
        if (!want->second) {
            return true;
        }
        std::string message;
        if (channel.messageEncoding == "json") {
            message.assign(reinterpret_cast<const char*>(m.data), m.size);
        } else {
            // Adds the file, topic and sequence to a decoding error, which by itself does not tell
            // which message it came from.
            try {
                message = qn::record::toJson(layouts[m.channelId], m.data, m.size);
            } catch (const std::exception& e) {
                throw std::runtime_error(path + ": " + channel.topic + " message " +
                                         std::to_string(m.sequence) + ": " + e.what());
            }
        }
        // Held for its topic's message; a second stamp arriving before that message replaces the
        // first. A channel of stamps that was named itself skips this and prints lines of its own,
        // and its stamps are then not joined to messages.
        if (stampsFor != nullptr && !named(channel.topic)) {
            stamps[*stampsFor] = {m.sequence, std::move(message)};
            return true;
        }
        std::string trace;
        const auto stamp = stamps.find(channel.topic);
        if (stamp != stamps.end()) {
            // Joined only when the sequences agree, but dropped either way: with stamp 7 held and
            // message 8 arriving, message 8 prints without a trace and stamp 7 is gone.
            if (stamp->second.first == m.sequence) {
                trace = ",\"trace\":" + stamp->second.second;
            }
            stamps.erase(stamp);
        }
        const auto type = channel.metadata.find("type");
        nlohmann::json head = {{"topic", channel.topic},
                               {"type", type != channel.metadata.end() ? type->second : ""},
                               {"sequence", m.sequence},
                               {"logTime", m.logTime}};
        std::string line = head.dump();
        // Takes off the closing brace, so that the message and the stamp, which are JSON text
        // already, can be appended without being parsed again. The brace comes back at the end of
        // the line.
        line.pop_back();
        std::cout << line << ",\"message\":" << message << trace << "}\n";
        return true;
    });
    if (reader.truncated()) {
        // Goes to standard error, so that standard output holds nothing but JSON lines; the exit
        // code stays 0.
        std::cerr << "quenor_bag: " << path << ": cut short after byte " << reader.validEnd()
                  << "; the messages before it were exported\n";
    }
    return 0;
}

} // namespace

// Returns 0 on success, 1 when a command throws, and 2 with the usage on standard error when the
// arguments fit no command.
int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    try {
        if (args.size() == 2 && args[0] == "info") {
            return info(args[1]);
        }
        if ((args.size() == 2 || args.size() == 3) && args[0] == "recover") {
            return recover(args[1], args.size() == 3 ? args[2] : args[1]);
        }
        if (args.size() >= 3 && args[0] == "export" && args[1] == "--json") {
            return exportJson(args[2], std::vector<std::string>(args.begin() + 3, args.end()));
        }
        if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h")) {
            std::cout << kUsage;
            return 0;
        }
        std::cerr << kUsage;
        return 2;
    } catch (const std::exception& e) {
        // Brings out the lines exported so far ahead of the error text.
        std::cout.flush();
        std::cerr << "quenor_bag: " << e.what() << "\n";
        return 1;
    }
}
