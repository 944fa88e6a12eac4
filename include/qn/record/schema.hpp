// The field layout of a message type read back from its text, and messages turned into JSON by it.
#pragma once

#include <qn/record/export.hpp>

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace qn::record {

/// The schema encoding of the field layout text (`qn::FieldLayout`) in a recording.
inline constexpr const char* kLayoutSchemaEncoding = "quenor-fields";
/// The message encoding of the binary form (`serialize`) in a recording.
inline constexpr const char* kBinaryMessageEncoding = "quenor";
/// The suffix of the channel beside a recorded output that holds the trace stamps of its
/// messages ("source.frames/trace" beside "source.frames"; see `qn/trace.hpp`). It exists only
/// where some message was sent while tracing was on; each stamp (type "qn::TraceStamp", fields
/// "id: uint64", "originTime: int64" in nanoseconds since the epoch, "origin: string") comes just
/// before its message, with the same sequence number and log time.
inline constexpr const char* kTraceChannelSuffix = "/trace";
/// The channel metadata key that names, in a channel of trace stamps, the topic they belong to.
inline constexpr const char* kTraceOfKey = "traceOf";

/// One type of the field layout.
struct FieldType {
    /// What the type is.
    enum class Kind { Bool, Int, UInt, Float, String, Buffer, Vector, Array, Struct };
    Kind kind = Kind::Bool;
    unsigned bits = 0;     ///< numbers: 8, 16, 32 or 64
    std::size_t count = 0; ///< arrays: the number of elements (rows times columns for a matrix)
    std::shared_ptr<FieldType> element; ///< vectors and arrays
    /// Structures: the fields in order.
    std::vector<std::pair<std::string, FieldType>> fields;
};

/// A message type's fields parsed from the text of `qn::FieldLayout` (an unnamed field has an
/// empty name). Throws `std::invalid_argument` ("field layout line N: ...") for a text that is
/// not one.
QN_RECORD_API FieldType parseLayout(const std::string& text);

/// The message in `data` (its binary form), read by `layout`, as one JSON object: named fields
/// under their names, unnamed ones under "_0", "_1", ... by position; buffers as base64 text,
/// numbers that are not finite as null. Throws `std::runtime_error` when the data does not
/// match the layout ("the data ends early", "N bytes are left over").
QN_RECORD_API std::string toJson(const FieldType& layout, const void* data, std::size_t size);

/// A JSON Schema (draft 2020-12) of the objects `toJson` makes for `layout`, titled `typeName`.
QN_RECORD_API std::string toJsonSchema(const std::string& typeName, const FieldType& layout);

} // namespace qn::record
