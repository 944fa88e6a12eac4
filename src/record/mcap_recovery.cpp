/*
 * Copies the readable part of an MCAP file, such as one cut off before its end, into a new
 * complete file. A single pass of `readMessages` feeds the messages to a writer, which is created
 * at the first message and gives schemas and channels new ids as they are first used. Channels
 * without messages and the metadata follow once the pass is over. The output is built under a
 * temporary name and renamed into place after the writer has closed, so a failure leaves `output`
 * as it was.
 */
#include "record/mcap_format.hpp"

#include <cerrno>
#include <cstdio>
#include <memory>
#include <stdexcept>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

namespace qn::record {

using namespace detail;

std::uint64_t recoverFile(const std::string& input, const std::string& output) {
    McapReader reader(input);
    const std::string temporary = output + ".recovering";
    std::uint64_t kept = 0;
    try {
        // Read once to find the compression of the chunks and the metadata, then write.
        Compression compression = Compression::None;
        bool first = true;
        std::map<std::uint16_t, std::uint16_t> schemaIds;
        std::map<std::uint16_t, std::uint16_t> channelIds;
        std::unique_ptr<McapWriter> writer;
        // Reading stops quietly at the cut; a chunk that isn't whole is dropped with its messages,
        // and an error thrown by the reader ends the recovery.
        reader.readMessages([&](const MessageView& m) {
            if (first) {
                first = false;
                // The last chunk read by now sets the compression of the whole output; with no
                // chunk, or another name, it is none.
                const std::string name =
                    reader.chunksRead().empty() ? "" : reader.chunksRead().back().compression;
                compression = name == "zstd"  ? Compression::Zstd
                              : name == "lz4" ? Compression::Lz4
                                              : Compression::None;
                WriterOptions options;
                options.compression = compression;
                options.library = reader.library();
                options.syncOnClose = true;
                writer = std::make_unique<McapWriter>(temporary, options);
            }
            if (channelIds.count(m.channelId) == 0) {
                const Channel& channel = reader.channels().at(m.channelId);
                std::uint16_t schemaId = 0;
                // Schema id 0 means no schema and is passed on as it is. Input schema 3 and
                // channel 5, if met first, become schema 1 and channel 0.
                if (channel.schemaId != 0) {
                    if (schemaIds.count(channel.schemaId) == 0) {
                        const Schema& s = reader.schemas().at(channel.schemaId);
                        schemaIds[channel.schemaId] = writer->addSchema(s.name, s.encoding, s.data);
                    }
                    schemaId = schemaIds[channel.schemaId];
                }
                channelIds[m.channelId] = writer->addChannel(
                    schemaId, channel.topic, channel.messageEncoding, channel.metadata);
            }
            writer->addMessage(channelIds[m.channelId], m.sequence, m.logTime, m.publishTime,
                               m.data, m.size);
            ++kept;
            return true;
        });
        if (!writer) {
            WriterOptions options;
            options.library = reader.library();
            options.syncOnClose = true;
            writer = std::make_unique<McapWriter>(temporary, options);
        }
        // Channels that had no message in the part kept.
        for (const auto& entry : reader.channels()) {
            if (channelIds.count(entry.first) == 0) {
                const Channel& channel = entry.second;
                std::uint16_t schemaId = 0;
                if (channel.schemaId != 0 && reader.schemas().count(channel.schemaId) != 0) {
                    if (schemaIds.count(channel.schemaId) == 0) {
                        const Schema& s = reader.schemas().at(channel.schemaId);
                        schemaIds[channel.schemaId] = writer->addSchema(s.name, s.encoding, s.data);
                    }
                    schemaId = schemaIds[channel.schemaId];
                }
                channelIds[entry.first] = writer->addChannel(
                    schemaId, channel.topic, channel.messageEncoding, channel.metadata);
            }
        }
        for (const auto& entry : reader.metadata()) {
            writer->addMetadata(entry.first, entry.second);
        }
        // Called here because it throws on failure, while the destructor just logs, and an
        // unfinished file would then be renamed into place.
        writer->close();
        writer.reset();
        if (std::rename(temporary.c_str(), output.c_str()) != 0) {
            failErrno(output, "cannot rename the recovered file into place");
        }
    } catch (...) {
        // The writer is declared inside the try, so it has been destroyed and its file closed by
        // now.
        std::remove(temporary.c_str());
        throw;
    }
    return kept;
}

} // namespace qn::record
