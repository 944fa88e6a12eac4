/*
 * Turns a textual field layout into a tree of FieldType, and uses that tree to convert serialized
 * bytes into JSON or to describe this JSON by a schema. parseLayout() reads one field per line
 * with a recursive-descent parser. toJson() walks the tree and a byte cursor side by side, while
 * toJsonSchema() walks the tree alone. The two walks have to agree on keys and JSON types, or the
 * values would not satisfy their schema.
 */
#include <qn/record/schema.hpp>

#include <nlohmann/json.hpp>

#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <stdexcept>

namespace qn::record {

namespace {

// Parses a single line; `line` serves only for error messages. The text is held by reference, so
// the string must outlive the parser.
class LayoutParser {
public:
    LayoutParser(const std::string& text, std::size_t line) : text_(text), line_(line) {}

    // A name is known only by the ": " after it. For "x: int32" the name is "x"; for a bare
    // "int32" the word is read, no colon follows, and the position goes back so that type() reads
    // it again.
    std::pair<std::string, FieldType> field() {
        std::string name;
        const std::size_t start = at_;
        while (at_ < text_.size() &&
               (std::isalnum(static_cast<unsigned char>(text_[at_])) != 0 || text_[at_] == '_')) {
            ++at_;
        }
        if (at_ + 1 < text_.size() && text_[at_] == ':' && text_[at_ + 1] == ' ') {
            name = text_.substr(start, at_ - start);
            at_ += 2;
        } else {
            at_ = start;
        }
        return {name, type()};
    }

    // Reads a struct in braces or a scalar word, then any number of bracket suffixes. Structs
    // recurse through field(), so they nest to any depth, and "{}" is a struct without fields.
    FieldType type() {
        FieldType t;
        if (peek() == '{') {
            ++at_;
            t.kind = FieldType::Kind::Struct;
            if (peek() != '}') {
                t.fields.push_back(field());
                while (peek() == ',') {
                    expect(", ");
                    t.fields.push_back(field());
                }
            }
            expect("}");
        } else {
            const std::size_t start = at_;
            while (at_ < text_.size() &&
                   std::isalnum(static_cast<unsigned char>(text_[at_])) != 0) {
                ++at_;
            }
            const std::string word = text_.substr(start, at_ - start);
            if (word == "bool") {
                t.kind = FieldType::Kind::Bool;
                t.bits = 8;
            } else if (word == "string") {
                t.kind = FieldType::Kind::String;
            } else if (word == "buffer") {
                t.kind = FieldType::Kind::Buffer;
            } else if (word == "float32" || word == "float64") {
                t.kind = FieldType::Kind::Float;
                t.bits = word == "float32" ? 32 : 64;
            } else if ((word.rfind("int", 0) == 0 || word.rfind("uint", 0) == 0) &&
                       (word.size() > 3)) {
                // The width starts after "int" or "uint". "uint16" leaves "16", while "uint" alone
                // leaves nothing and is refused.
                const bool isUnsigned = word[0] == 'u';
                const std::string bits = word.substr(isUnsigned ? 4 : 3);
                if (bits != "8" && bits != "16" && bits != "32" && bits != "64") {
                    fail("\"" + word + "\" is not a type");
                }
                t.kind = isUnsigned ? FieldType::Kind::UInt : FieldType::Kind::Int;
                t.bits = static_cast<unsigned>(std::stoul(bits));
            } else {
                fail(word.empty() ? "a type is missing" : "\"" + word + "\" is not a type");
            }
        }
        // Each suffix wraps what was read so far, so the last one is outermost: "int32[4][2]" is
        // an array of 2 arrays of 4.
        while (peek() == '[') {
            ++at_;
            FieldType outer;
            outer.element = std::make_shared<FieldType>(std::move(t));
            if (peek() == ']') {
                outer.kind = FieldType::Kind::Vector;
            } else {
                outer.kind = FieldType::Kind::Array;
                // Two dimensions are flattened into one count: "[3x4]" gives 12 elements, and the
                // shape is not kept.
                std::size_t rows = number();
                if (peek() == 'x') {
                    ++at_;
                    rows *= number();
                }
                outer.count = rows;
            }
            expect("]");
            t = std::move(outer);
        }
        return t;
    }

    bool atEnd() const { return at_ >= text_.size(); }

    [[noreturn]] void fail(const std::string& what) const {
        throw std::invalid_argument("field layout line " + std::to_string(line_) + ": " + what);
    }

private:
    // Returns a zero character at the end, so callers can compare without testing the length
    // first.
    char peek() const { return at_ < text_.size() ? text_[at_] : '\0'; }
    void expect(const char* what) {
        const std::size_t n = std::strlen(what);
        // compare() also differs when fewer characters are left than expected, so a line cut short
        // fails here. Columns are counted from 1.
        if (text_.compare(at_, n, what) != 0) {
            fail(std::string("expected \"") + what + "\" at column " + std::to_string(at_ + 1));
        }
        at_ += n;
    }
    std::size_t number() {
        const std::size_t start = at_;
        while (at_ < text_.size() && std::isdigit(static_cast<unsigned char>(text_[at_])) != 0) {
            ++at_;
        }
        if (start == at_) {
            fail("a count is missing at column " + std::to_string(at_ + 1));
        }
        return std::stoul(text_.substr(start, at_ - start));
    }

    const std::string& text_;
    std::size_t line_;
    std::size_t at_ = 0;
};

// A reading cursor over memory it does not own. at_ never passes size_, which keeps the
// subtractions below from wrapping.
class Bytes {
public:
    Bytes(const unsigned char* data, std::size_t size) : data_(data), size_(size) {}
    const unsigned char* take(std::uint64_t n) {
        // Compared with what is left and not added to at_, since a huge 64-bit length could
        // overflow the sum.
        if (n > size_ - at_) {
            throw std::runtime_error("the data ends early");
        }
        const unsigned char* p = data_ + at_;
        at_ += static_cast<std::size_t>(n);
        return p;
    }
    // Assembles little-endian bytes whatever the machine's own order: 34 12 (hex) with 16 bits
    // gives 0x1234. `bits` has to be a multiple of 8, at most 64.
    std::uint64_t number(unsigned bits) {
        const unsigned char* p = take(bits / 8);
        std::uint64_t v = 0;
        for (unsigned i = 0; i < bits / 8; ++i) {
            v |= static_cast<std::uint64_t>(p[i]) << (8 * i);
        }
        return v;
    }
    std::size_t left() const { return size_ - at_; }

private:
    const unsigned char* data_;
    std::size_t size_;
    std::size_t at_ = 0;
};

std::string base64(const unsigned char* p, std::size_t n) {
    static const char* const digits =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((n + 2) / 3 * 4);
    std::size_t i = 0;
    // Written as i + 2 < n because n - 2 would wrap for inputs shorter than two bytes.
    for (; i + 2 < n; i += 3) {
        const unsigned v = (unsigned(p[i]) << 16) | (unsigned(p[i + 1]) << 8) | p[i + 2];
        out += digits[(v >> 18) & 63];
        out += digits[(v >> 12) & 63];
        out += digits[(v >> 6) & 63];
        out += digits[v & 63];
    }
    // One or two bytes remain. The single byte 0x4D gives digits 19 and 16, hence "TQ=="; two
    // bytes give three digits and one "=".
    if (i < n) {
        unsigned v = unsigned(p[i]) << 16;
        if (i + 1 < n) {
            v |= unsigned(p[i + 1]) << 8;
        }
        out += digits[(v >> 18) & 63];
        out += digits[(v >> 12) & 63];
        out += i + 1 < n ? digits[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

// An unnamed field is keyed by its position from 0, so the third one becomes "_2". decode() and
// schemaOf() both use this, which keeps their keys equal.
std::string keyOf(const std::string& name, std::size_t position) {
    return name.empty() ? "_" + std::to_string(position) : name;
}

// Consumes exactly the bytes of one value, so that the next field starts where this one ended.
// Fields are read in layout order, with no padding between them.
nlohmann::json decode(const FieldType& t, Bytes& in) {
    using Kind = FieldType::Kind;
    switch (t.kind) {
    case Kind::Bool: {
        const auto v = in.number(8);
        if (v > 1) {
            throw std::runtime_error("a bool byte is " + std::to_string(v));
        }
        return v == 1;
    }
    case Kind::UInt:
        return in.number(t.bits);
    case Kind::Int: {
        const std::uint64_t v = in.number(t.bits);
        // For 8 bits the shift is 56: 0xFF moves to the top byte, and the signed shift back gives
        // -1. At 64 bits the shift is 0.
        const unsigned shift = 64 - t.bits;
        // Sign extension of the narrower width.
        return static_cast<std::int64_t>(v << shift) >> shift;
    }
    case Kind::Float: {
        double value;
        if (t.bits == 32) {
            const auto bits = static_cast<std::uint32_t>(in.number(32));
            float f;
            std::memcpy(&f, &bits, sizeof f);
            value = f;
        } else {
            const std::uint64_t bits = in.number(64);
            std::memcpy(&value, &bits, sizeof value);
        }
        // JSON has no NaN or infinity, so these become null; the schema allows null for floats for
        // this reason.
        if (!std::isfinite(value)) {
            return nullptr;
        }
        return value;
    }
    case Kind::String: {
        const std::uint64_t n = in.number(64);
        const unsigned char* p = in.take(n);
        return std::string(reinterpret_cast<const char*>(p), static_cast<std::size_t>(n));
    }
    case Kind::Buffer: {
        const std::uint64_t n = in.number(64);
        const unsigned char* p = in.take(n);
        return base64(p, static_cast<std::size_t>(n));
    }
    case Kind::Vector:
    case Kind::Array: {
        const std::uint64_t n = t.kind == Kind::Vector ? in.number(64) : t.count;
        // A count larger than the remaining bytes is refused before the loop, so a corrupt length
        // cannot make the list grow without limit. With 10 bytes left, a count of 11 is refused at
        // once.
        if (t.kind == Kind::Vector && n > in.left()) {
            throw std::runtime_error("the data ends early");
        }
        nlohmann::json items = nlohmann::json::array();
        for (std::uint64_t i = 0; i < n; ++i) {
            items.push_back(decode(*t.element, in));
        }
        return items;
    }
    case Kind::Struct: {
        nlohmann::json object = nlohmann::json::object();
        for (std::size_t i = 0; i < t.fields.size(); ++i) {
            object[keyOf(t.fields[i].first, i)] = decode(t.fields[i].second, in);
        }
        return object;
    }
    }
    return nullptr;
}

// Mirrors decode() kind by kind: a change to how a value is written there needs the matching
// change here.
nlohmann::json schemaOf(const FieldType& t) {
    using Kind = FieldType::Kind;
    using nlohmann::json;
    switch (t.kind) {
    case Kind::Bool:
        return json{{"type", "boolean"}};
    case Kind::Int:
    case Kind::UInt:
        return json{{"type", "integer"}};
    case Kind::Float:
        return json{{"type", {"number", "null"}}};
    case Kind::String:
        return json{{"type", "string"}};
    case Kind::Buffer:
        return json{{"type", "string"}, {"contentEncoding", "base64"}};
    case Kind::Vector:
        return json{{"type", "array"}, {"items", schemaOf(*t.element)}};
    case Kind::Array:
        return json{{"type", "array"},
                    {"items", schemaOf(*t.element)},
                    {"minItems", t.count},
                    {"maxItems", t.count}};
    case Kind::Struct: {
        json properties = json::object();
        json required = json::array();
        for (std::size_t i = 0; i < t.fields.size(); ++i) {
            const std::string key = keyOf(t.fields[i].first, i);
            properties[key] = schemaOf(t.fields[i].second);
            // decode() writes every field of a struct, so each key is required.
            required.push_back(key);
        }
        return json{{"type", "object"}, {"properties", properties}, {"required", required}};
    }
    }
    return json::object();
}

} // namespace

// Returns a struct with one field per line; empty text gives a struct without fields. A newline at
// the very end is accepted, but an empty line between others fails with a missing type.
FieldType parseLayout(const std::string& text) {
    FieldType layout;
    layout.kind = FieldType::Kind::Struct;
    std::size_t start = 0;
    std::size_t line = 1;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            end = text.size();
        }
        const std::string one = text.substr(start, end - start);
        LayoutParser parser(one, line);
        layout.fields.push_back(parser.field());
        // field() stops after one complete type, so trailing text has to be refused separately.
        if (!parser.atEnd()) {
            parser.fail("unexpected text after the type");
        }
        // Skips the newline. In "x: int32\ny: bool" the first line ends at 8 and the next starts
        // at 9; after the last line `start` passes the size and the loop ends.
        start = end + 1;
        ++line;
    }
    return layout;
}

// The data must match the layout to the last byte: too few make the cursor throw, too many are
// refused after decoding.
std::string toJson(const FieldType& layout, const void* data, std::size_t size) {
    Bytes in(static_cast<const unsigned char*>(data), size);
    const nlohmann::json value = decode(layout, in);
    if (in.left() != 0) {
        throw std::runtime_error(std::to_string(in.left()) + " bytes are left over");
    }
    // Compact output. Strings that are not valid UTF-8 get replacement characters, where the
    // default handler would throw.
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string toJsonSchema(const std::string& typeName, const FieldType& layout) {
    nlohmann::json schema = schemaOf(layout);
    schema["$schema"] = "https://json-schema.org/draft/2020-12/schema";
    schema["title"] = typeName;
    return schema.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

} // namespace qn::record
