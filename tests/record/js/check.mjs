// Reads an MCAP file with an independent reader and prints what it found as one JSON document,
// for the recording tests to compare with what they wrote.
//
//   node check.mjs FILE            the indexed reader (summary, chunk indexes, message indexes,
//                                  every CRC) and the streaming reader, both over the whole file
//   node check.mjs --stream FILE   the streaming reader alone, up to where the data ends (a file
//                                  cut short)
// Exits non-zero, with the reason on standard error, when the file does not check out.
import { McapIndexedReader, McapStreamReader } from "@mcap/core";
import { decompress as zstdDecompress } from "fzstd";
import lz4 from "lz4js";
import { readFileSync } from "node:fs";

const decompressHandlers = {
  zstd: (buffer, size) => {
    const out = zstdDecompress(buffer);
    if (BigInt(out.length) !== size) throw new Error("zstd: wrong size");
    return out;
  },
  lz4: (buffer, size) => {
    const out = Uint8Array.from(lz4.decompress(buffer));
    if (BigInt(out.length) !== size) throw new Error("lz4: wrong size");
    return out;
  },
};

const crcTable = (() => {
  const t = new Uint32Array(256);
  for (let n = 0; n < 256; n++) {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    t[n] = c >>> 0;
  }
  return t;
})();
function crc32(bytes) {
  let c = 0xffffffff;
  for (let i = 0; i < bytes.length; i++) c = crcTable[(c ^ bytes[i]) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}

function fail(why) {
  process.stderr.write(`check.mjs: ${why}\n`);
  process.exit(1);
}

function messageOf(m, channels) {
  return {
    topic: channels.get(m.channelId).topic,
    sequence: m.sequence,
    logTime: m.logTime.toString(),
    publishTime: m.publishTime.toString(),
    size: m.data.length,
    crc: crc32(m.data),
  };
}

// The fixed fields of a chunk record at `at`, read by hand: a chunk alone cannot go through the
// streaming reader, whose messages need the channel records of earlier chunks.
function parseChunk(bytes, at) {
  const view = new DataView(bytes.buffer, bytes.byteOffset + at);
  if (view.getUint8(0) !== 0x06) fail(`no chunk at byte ${at}`);
  const length = view.getBigUint64(1, true);
  const messageStartTime = view.getBigUint64(9, true);
  const messageEndTime = view.getBigUint64(17, true);
  const uncompressedSize = view.getBigUint64(25, true);
  const crc = view.getUint32(33, true);
  const nameLength = view.getUint32(37, true);
  const compression = new TextDecoder().decode(bytes.subarray(at + 41, at + 41 + nameLength));
  const recordsLength = Number(view.getBigUint64(41 + nameLength, true));
  const first = at + 49 + nameLength;
  const records = bytes.subarray(first, first + recordsLength);
  return { length, messageStartTime, messageEndTime, uncompressedSize, crc, compression, records };
}

function parseMessageHead(bytes, at) {
  const view = new DataView(bytes.buffer, bytes.byteOffset + at);
  return { op: view.getUint8(0), channelId: view.getUint16(9, true), logTime: view.getBigUint64(15, true) };
}

function streamRecords(bytes, options) {
  const reader = new McapStreamReader({ decompressHandlers, validateCrcs: true, ...options });
  reader.append(bytes);
  const records = [];
  for (let r; (r = reader.nextRecord()) !== undefined; ) records.push(r);
  return { records, done: reader.done() };
}

function readStream(bytes) {
  const { records, done } = streamRecords(bytes, {});
  const channels = new Map();
  const messages = [];
  for (const r of records) {
    if (r.type === "Channel") channels.set(r.id, r);
    if (r.type === "Message") messages.push(messageOf(r, channels));
  }
  return { done, messages };
}

async function readIndexed(bytes) {
  const readable = {
    size: async () => BigInt(bytes.length),
    read: async (offset, size) => bytes.subarray(Number(offset), Number(offset + size)),
  };
  const reader = await McapIndexedReader.Initialize({ readable, decompressHandlers });
  const messages = [];
  for await (const m of reader.readMessages({ validateCrcs: true })) {
    messages.push(messageOf(m, reader.channelsById));
  }
  // The data section's CRC and the summary's, computed here.
  if (reader.dataSectionCrc !== undefined && reader.dataSectionCrc !== 0) {
    if (crc32(bytes.subarray(0, Number(reader.dataEndOffset))) !== reader.dataSectionCrc)
      fail("the data section's CRC does not match");
  }
  const footerAt = bytes.length - 8 - 29;
  if (reader.footer.summaryCrc !== 0) {
    const summary = bytes.subarray(Number(reader.footer.summaryStart), footerAt + 1 + 8 + 16);
    if (crc32(summary) !== reader.footer.summaryCrc) fail("the summary's CRC does not match");
  }
  // Every chunk index: the chunk where it says (its CRC checked), and every message index after
  // it pointing at a message of its channel with its log time.
  let indexed = 0;
  for (const ci of reader.chunkIndexes) {
    const start = Number(ci.chunkStartOffset);
    const chunk = parseChunk(bytes, start);
    if (BigInt(1 + 8) + chunk.length !== ci.chunkLength) fail(`chunk at ${start}: length differs`);
    if (chunk.compression !== ci.compression) fail(`chunk at ${start}: compression differs`);
    if (BigInt(chunk.records.length) !== ci.compressedSize) fail(`chunk at ${start}: size differs`);
    if (chunk.uncompressedSize !== ci.uncompressedSize) fail(`chunk at ${start}: size differs`);
    if (chunk.messageStartTime !== ci.messageStartTime || chunk.messageEndTime !== ci.messageEndTime)
      fail(`chunk at ${start}: times differ`);
    const plain =
      chunk.compression === ""
        ? chunk.records
        : decompressHandlers[chunk.compression](chunk.records, chunk.uncompressedSize);
    if (chunk.crc !== 0 && crc32(plain) !== chunk.crc) fail(`chunk at ${start}: CRC differs`);
    let indexLength = 0;
    for (const [channelId, offset] of ci.messageIndexOffsets) {
      const at = Number(offset);
      const recordLength = 9 + Number(new DataView(bytes.buffer, bytes.byteOffset + at + 1).getBigUint64(0, true));
      const { records: indexRecords } = streamRecords(bytes.subarray(at, at + recordLength), {
        noMagicPrefix: true,
      });
      const index = indexRecords[0];
      if (!index || index.type !== "MessageIndex" || index.channelId !== channelId)
        fail(`no message index of channel ${channelId} at byte ${at}`);
      indexLength += 1 + 8 + 2 + 4 + index.records.length * 16;
      for (const [logTime, recordOffset] of index.records) {
        const m = parseMessageHead(plain, Number(recordOffset));
        if (m.op !== 0x05 || m.channelId !== channelId || m.logTime !== logTime)
          fail(`chunk at ${start}: the index of channel ${channelId} points at no such message`);
        indexed++;
      }
    }
    if (BigInt(indexLength) !== ci.messageIndexLength)
      fail(`chunk at ${start}: the message index length differs`);
  }
  const stats = reader.statistics;
  return {
    library: reader.header.library,
    schemas: [...reader.schemasById.values()].map((s) => ({
      id: s.id,
      name: s.name,
      encoding: s.encoding,
      data: new TextDecoder().decode(s.data),
    })),
    channels: [...reader.channelsById.values()].map((c) => ({
      id: c.id,
      topic: c.topic,
      schemaId: c.schemaId,
      messageEncoding: c.messageEncoding,
      metadata: Object.fromEntries(c.metadata),
    })),
    chunkCount: reader.chunkIndexes.length,
    indexedMessages: indexed,
    statistics: stats && {
      messageCount: Number(stats.messageCount),
      chunkCount: stats.chunkCount,
      channelMessageCounts: Object.fromEntries(
        [...stats.channelMessageCounts].map(([k, v]) => [k, Number(v)]),
      ),
    },
    metadata: await (async () => {
      const out = {};
      for await (const m of reader.readMetadata()) out[m.name] = Object.fromEntries(m.metadata);
      return out;
    })(),
    messages,
  };
}

const args = process.argv.slice(2);
const streamOnly = args[0] === "--stream";
const file = streamOnly ? args[1] : args[0];
if (!file) fail("usage: check.mjs [--stream] FILE");
const bytes = new Uint8Array(readFileSync(file));
try {
  const stream = readStream(bytes);
  if (streamOnly) {
    process.stdout.write(JSON.stringify({ stream }) + "\n");
  } else {
    const indexed = await readIndexed(bytes);
    if (!stream.done) fail("the streaming reader did not reach the end");
    if (JSON.stringify(stream.messages) !== JSON.stringify(indexed.messages))
      fail("the streaming and the indexed reader disagree");
    process.stdout.write(JSON.stringify({ indexed, stream }) + "\n");
  }
} catch (e) {
  fail(e.message);
}
