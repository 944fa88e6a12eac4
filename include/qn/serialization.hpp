// The fields of a message in a binary form, written and read in one line per message type.
#pragma once

#include <qn/export.hpp>
#include <qn/memorypool.hpp>
#include <qn/types.hpp>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iosfwd>
#include <memory>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

/// @file
/// A message type lists its fields once, in a member template that takes a field visitor, and
/// `qn::Message` writes and reads them (see `qn::Message`):
/// @code
/// struct Pose : qn::Message<Pose> {
///     static constexpr const char* typeName = "robot::Pose";
///     template <class Fields>
///     void fields(Fields& f) { f(stamp, frameName, position, covariance); }
///     std::int64_t stamp = 0;
///     std::string frameName;
///     qn::types::Mat<double, 3, 1> position{};
///     std::vector<double> covariance;
/// };
/// @endcode
/// A field is a number (`bool`, any integer or floating-point type, an enumeration), a
/// `std::string`, a `std::vector` or `std::array` of fields, a `qn::types::Mat`, a pool buffer
/// (`qn::MemoryPool<std::allocator<char>>::Buffer`, read back into a block of
/// `qn::globalMemoryPool()`), or a type with a `fields` template of its own. The same two classes
/// serve a hand-written `serialize` and `deserialize`: `qn::FieldWriter(out)(a, b, c);`.
///
/// The form: numbers in little-endian order at their own width (a `bool` is one byte, 0 or 1),
/// a string, a vector and a buffer as their size (8 bytes) followed by their elements or bytes,
/// an array and a matrix as their elements alone. Nothing names the fields or their types: a
/// reader must list the same fields in the same order as the writer.
///
/// The fields may be named, for tools that show a message without its C++ type (a recording's
/// schema): the names come first, one per field, and change nothing in the bytes:
/// @code
/// f(qn::fieldNames("stamp", "frameName", "position", "covariance"),
///   stamp, frameName, position, covariance);
/// @endcode
/// `qn::FieldLayout` writes the fields' types (and names, where given) out as text.

namespace qn {

/// The pool buffer that the field classes read and write.
using PoolBuffer = MemoryPool<std::allocator<char>>::Buffer;

/// The names of the fields of one call of a field visitor, made by `qn::fieldNames`.
template <std::size_t N>
struct FieldNames {
    /// One name per field, in the order of the fields.
    std::array<const char*, N> names;
};

/// Names the fields that follow it in one call of a field visitor: `f(qn::fieldNames("width",
/// "height"), width, height)`. A call with a different number of names and fields does not
/// compile.
template <class... Names>
constexpr FieldNames<sizeof...(Names)> fieldNames(const Names&... names) {
    static_assert((std::is_convertible_v<const Names&, const char*> && ...),
                  "qn::fieldNames: the names are string literals");
    return FieldNames<sizeof...(Names)>{{{static_cast<const char*>(names)...}}};
}

namespace detail {

template <class T, class = void>
struct HasFieldsTemplate : std::false_type {};

template <class T>
struct IsFieldNames : std::false_type {};
template <std::size_t N>
struct IsFieldNames<FieldNames<N>> : std::true_type {};

template <std::size_t N, class... T>
constexpr void checkNameCount() {
    static_assert(N == sizeof...(T),
                  "qn::fieldNames: give exactly one name for each field of the same call");
}

template <class T>
struct IsStdVector : std::false_type {};
template <class T, class A>
struct IsStdVector<std::vector<T, A>> : std::true_type {};

template <class T>
struct IsStdArray : std::false_type {};
template <class T, std::size_t N>
struct IsStdArray<std::array<T, N>> : std::true_type {};

template <class T>
struct IsMat : std::false_type {};
template <class T, std::size_t R, std::size_t C>
struct IsMat<types::Mat<T, R, C>> : std::true_type {
    static constexpr std::size_t rows = R;
    static constexpr std::size_t cols = C;
};

template <class T>
inline constexpr bool isNumber = std::is_arithmetic_v<T> || std::is_enum_v<T>;

// Whether the host stores numbers in the order the form uses, so arrays of them are copied whole.
inline constexpr bool hostIsLittleEndian = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__;

template <class T>
auto toUnsigned(T value) {
    if constexpr (std::is_enum_v<T>) {
        return toUnsigned(static_cast<std::underlying_type_t<T>>(value));
    } else if constexpr (std::is_same_v<T, bool>) {
        return static_cast<std::uint8_t>(value ? 1 : 0);
    } else {
        using Bits = std::conditional_t<
            sizeof(T) == 1, std::uint8_t,
            std::conditional_t<sizeof(T) == 2, std::uint16_t,
                               std::conditional_t<sizeof(T) == 4, std::uint32_t, std::uint64_t>>>;
        static_assert(sizeof(Bits) == sizeof(T), "qn: a field number of an unusual width");
        Bits bits;
        std::memcpy(&bits, &value, sizeof bits);
        return bits;
    }
}

} // namespace detail

/// Writes fields to a stream in the form described above.
///
/// Throws `std::runtime_error` ("cannot write <type name>: the stream failed") when the stream
/// fails; what was written before stays written.
class QN_API FieldWriter {
public:
    /// `typeName` names the message in errors.
    explicit FieldWriter(std::ostream& out, const char* typeName = "a message")
        : out_(out), typeName_(typeName) {}

    /// True only for `FieldReader`: lets a `fields` template check what it has read.
    static constexpr bool reading = false;

    /// Writes each field in turn.
    template <class... T>
    FieldWriter& operator()(const T&... fields) {
        (write(fields), ...);
        return *this;
    }
    /// Writes each field in turn; the names are not written.
    template <std::size_t N, class... T>
    FieldWriter& operator()(const FieldNames<N>&, const T&... fields) {
        detail::checkNameCount<N, T...>();
        (write(fields), ...);
        return *this;
    }
    /// Nothing when writing; see `FieldReader::check`.
    void check(bool, const char*) const {}

private:
    template <class T>
    void write(const T& field) {
        static_assert(!detail::IsFieldNames<T>::value,
                      "qn::fieldNames: the names come first in a call, before the fields");
        if constexpr (detail::isNumber<T>) {
            writeNumber(detail::toUnsigned(field));
        } else if constexpr (std::is_same_v<T, std::string>) {
            writeSize(field.size());
            writeBytes(field.data(), field.size());
        } else if constexpr (detail::IsStdVector<T>::value) {
            writeSize(field.size());
            writeElements(field.data(), field.size());
        } else if constexpr (detail::IsStdArray<T>::value) {
            writeElements(field.data(), field.size());
        } else if constexpr (detail::IsMat<T>::value) {
            writeElements(field.elements.data(), field.elements.size());
        } else if constexpr (std::is_same_v<T, PoolBuffer>) {
            writeSize(field.size());
            writeBytes(field.data(), field.size());
        } else {
            static_assert(
                detail::HasFieldsTemplate<T>::value,
                "qn: this type is not a field: use numbers, std::string, std::vector, "
                "std::array, qn::types::Mat, a pool buffer, or give it a fields template");
            // Writing changes nothing: one `fields` template serves both directions.
            const_cast<T&>(field).fields(*this);
        }
    }
    template <class T>
    void writeElements(const T* elements, std::size_t count) {
        if constexpr (detail::isNumber<T> && !std::is_same_v<T, bool> &&
                      detail::hostIsLittleEndian) {
            writeBytes(elements, count * sizeof(T));
        } else {
            for (std::size_t i = 0; i < count; ++i) {
                write(elements[i]);
            }
        }
    }
    template <class U>
    void writeNumber(U bits) {
        unsigned char bytes[sizeof(U)];
        for (std::size_t i = 0; i < sizeof(U); ++i) {
            bytes[i] = static_cast<unsigned char>(bits >> (8 * i));
        }
        writeBytes(bytes, sizeof bytes);
    }
    void writeSize(std::size_t size) { writeNumber(static_cast<std::uint64_t>(size)); }
    void writeBytes(const void* data, std::size_t size);

    std::ostream& out_;
    const char* typeName_;
};

/// Reads fields written by `FieldWriter`, listed in the same order.
///
/// Throws `std::runtime_error` ("cannot read <type name>: <what>") when the data ends early
/// ("the data ends early"), when a large size is more than a stream that can tell holds ("a
/// size of N is more than the data holds"), when a `bool` byte is neither 0 nor 1, and when a
/// `check` fails. A field
/// may hold a partly read value then; `qn::Message` reads into a fresh message, so the one being
/// read stays as it was.
class QN_API FieldReader {
public:
    /// `typeName` names the message in errors.
    explicit FieldReader(std::istream& in, const char* typeName = "a message")
        : in_(in), typeName_(typeName) {}

    /// True: lets a `fields` template check what it has read.
    static constexpr bool reading = true;

    /// Reads each field in turn.
    template <class... T>
    FieldReader& operator()(T&... fields) {
        (read(fields), ...);
        return *this;
    }
    /// Reads each field in turn; the names are not read.
    template <std::size_t N, class... T>
    FieldReader& operator()(const FieldNames<N>&, T&... fields) {
        detail::checkNameCount<N, T...>();
        (read(fields), ...);
        return *this;
    }
    /// Throws the reading error with `what` unless `condition` holds (a `fields` template
    /// checks the values it has read: `f.check(width > 0, "the width is not positive")`).
    void check(bool condition, const char* what) const {
        if (!condition) {
            fail(what);
        }
    }

private:
    template <class T>
    void read(T& field) {
        static_assert(!detail::IsFieldNames<T>::value,
                      "qn::fieldNames: the names come first in a call, before the fields");
        if constexpr (std::is_same_v<T, bool>) {
            const auto byte = readNumber<std::uint8_t>();
            if (byte > 1) {
                failBool(byte);
            }
            field = byte == 1;
        } else if constexpr (detail::isNumber<T>) {
            using Bits = decltype(detail::toUnsigned(field));
            const Bits bits = readNumber<Bits>();
            if constexpr (std::is_enum_v<T>) {
                field = static_cast<T>(static_cast<std::underlying_type_t<T>>(bits));
            } else {
                std::memcpy(&field, &bits, sizeof field);
            }
        } else if constexpr (std::is_same_v<T, std::string>) {
            const std::size_t size = readSize(1);
            field.clear();
            readGrowing(field, size);
        } else if constexpr (detail::IsStdVector<T>::value) {
            using Element = typename T::value_type;
            const std::size_t count = readSize(elementBytes<Element>());
            field.clear();
            if constexpr (detail::isNumber<Element> && !std::is_same_v<Element, bool> &&
                          detail::hostIsLittleEndian) {
                readGrowing(field, count);
            } else {
                for (std::size_t i = 0; i < count; ++i) {
                    field.emplace_back();
                    read(field.back());
                }
            }
        } else if constexpr (detail::IsStdArray<T>::value) {
            readElements(field.data(), field.size());
        } else if constexpr (detail::IsMat<T>::value) {
            readElements(field.elements.data(), field.elements.size());
        } else if constexpr (std::is_same_v<T, PoolBuffer>) {
            readBuffer(field);
        } else {
            static_assert(
                detail::HasFieldsTemplate<T>::value,
                "qn: this type is not a field: use numbers, std::string, std::vector, "
                "std::array, qn::types::Mat, a pool buffer, or give it a fields template");
            field.fields(*this);
        }
    }
    template <class T>
    void readElements(T* elements, std::size_t count) {
        if constexpr (detail::isNumber<T> && !std::is_same_v<T, bool> &&
                      detail::hostIsLittleEndian) {
            readBytes(elements, count * sizeof(T));
        } else {
            for (std::size_t i = 0; i < count; ++i) {
                read(elements[i]);
            }
        }
    }
    // Fills `container` (a string or a vector of numbers) with `count` elements in steps, so a
    // size that lies about the data costs no more memory than the data itself.
    template <class Container>
    void readGrowing(Container& container, std::size_t count) {
        using Element = typename Container::value_type;
        constexpr std::size_t step = (64 * 1024) / sizeof(Element) + 1;
        while (container.size() < count) {
            const std::size_t done = container.size();
            const std::size_t more = std::min(step, count - done);
            container.resize(done + more);
            readBytes(&container[done], more * sizeof(Element));
        }
    }
    template <class U>
    U readNumber() {
        unsigned char bytes[sizeof(U)];
        readBytes(bytes, sizeof bytes);
        U bits = 0;
        for (std::size_t i = 0; i < sizeof(U); ++i) {
            bits = static_cast<U>(bits | (static_cast<U>(bytes[i]) << (8 * i)));
        }
        return bits;
    }
    template <class T>
    static constexpr std::size_t elementBytes() {
        if constexpr (detail::isNumber<T>) {
            return sizeof(T) > 0 ? sizeof(T) : 1;
        } else {
            return 1;
        }
    }

    std::size_t readSize(std::size_t bytesPerElement);
    void readBytes(void* data, std::size_t size);
    void readBuffer(PoolBuffer& buffer);
    [[noreturn]] void fail(const std::string& what) const;
    [[noreturn]] void failBool(unsigned value) const;

    std::istream& in_;
    const char* typeName_;
};

namespace detail {

template <class T>
struct HasFieldsTemplate<T, std::void_t<decltype(&T::template fields<FieldWriter>)>>
    : std::true_type {};

template <class M>
struct MemberClass;
template <class R, class C, class... A>
struct MemberClass<R (C::*)(A...)> {
    using type = C;
};

// Whether `M` declares a `fields` template itself, not only through a base message.
template <class M, class = void>
struct DeclaresFields : std::false_type {};
template <class M>
struct DeclaresFields<M, std::void_t<decltype(&M::template fields<FieldWriter>)>>
    : std::is_same<typename MemberClass<decltype(&M::template fields<FieldWriter>)>::type, M> {};

/// Throws `std::logic_error` ("message type <name> declares no fields: give it a fields template
/// or write serialize and deserialize").
[[noreturn]] inline void throwNoFields(const char* typeName) {
    throw std::logic_error(std::string("message type ") + typeName +
                           " declares no fields: give it a fields template or write serialize "
                           "and deserialize");
}

} // namespace detail

/// Writes out the types of the fields a `fields` template lists, one line per field: "name:
/// type" for a named field, the type alone otherwise, in the order of the bytes.
///
/// The types: `bool`; `int8` to `int64` and `uint8` to `uint64` (an enumeration as its
/// underlying type); `float32`, `float64`; `string`; `buffer` (a pool buffer); `T[]` (a vector
/// of T); `T[N]` (an array); `T[RxC]` (a matrix, its elements row after row); and a type with
/// fields of its own as `{...}`, its fields separated by ", " in the same forms. For
/// `pipeline::Frame` listing `f(qn::fieldNames("width", "pixels"), width, pixels)` the text is
/// "width: int32\npixels: buffer\n".
///
/// The fields are those of the object visited, so a `fields` template whose list depends on the
/// values (a count read first) is written as the object it visits has it. Throws
/// `std::invalid_argument` for a name that is not one (letters, digits and "_", not starting
/// with a digit) or that is given twice at one level.
class FieldLayout {
public:
    /// `typeName` names the message in errors.
    explicit FieldLayout(const char* typeName = "a message") : typeName_(typeName) {}

    /// False: visiting for the layout reads nothing.
    static constexpr bool reading = false;

    /// Adds each field without a name.
    template <class... T>
    FieldLayout& operator()(const T&... fields) {
        (add(nullptr, fields), ...);
        return *this;
    }
    /// Adds each field with its name.
    template <std::size_t N, class... T>
    FieldLayout& operator()(const FieldNames<N>& names, const T&... fields) {
        detail::checkNameCount<N, T...>();
        std::size_t i = 0;
        (add(names.names[i++], fields), ...);
        return *this;
    }
    /// Nothing when describing.
    void check(bool, const char*) const {}

    /// One line per field so far, without the end of line.
    const std::vector<std::string>& lines() const { return lines_; }
    /// The lines, each ended by an end of line.
    std::string text() const {
        std::string result;
        for (const auto& line : lines_) {
            result += line;
            result += '\n';
        }
        return result;
    }

private:
    template <class T>
    void add(const char* name, const T& field) {
        static_assert(!detail::IsFieldNames<T>::value,
                      "qn::fieldNames: the names come first in a call, before the fields");
        std::string type = typeOf(field);
        if (name == nullptr) {
            lines_.push_back(std::move(type));
            return;
        }
        checkName(name);
        lines_.push_back(std::string(name) + ": " + type);
    }

    void checkName(const char* name) {
        const std::string text(name);
        bool valid = !text.empty() && !(text[0] >= '0' && text[0] <= '9');
        for (const char c : text) {
            valid = valid && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                              (c >= '0' && c <= '9') || c == '_');
        }
        if (!valid) {
            throw std::invalid_argument(std::string("fields of ") + typeName_ + ": \"" + text +
                                        "\" is not a field name: use letters, digits and _");
        }
        if (std::find(names_.begin(), names_.end(), text) != names_.end()) {
            throw std::invalid_argument(std::string("fields of ") + typeName_ + ": \"" + text +
                                        "\" names two fields");
        }
        names_.push_back(text);
    }

    template <class T>
    std::string typeOf(const T& field) const {
        if constexpr (std::is_enum_v<T>) {
            return typeOf(static_cast<std::underlying_type_t<T>>(field));
        } else if constexpr (std::is_same_v<T, bool>) {
            return "bool";
        } else if constexpr (std::is_floating_point_v<T>) {
            static_assert(sizeof(T) == 4 || sizeof(T) == 8,
                          "qn: a field number of an unusual width");
            return sizeof(T) == 4 ? "float32" : "float64";
        } else if constexpr (std::is_integral_v<T>) {
            return std::string(std::is_signed_v<T> ? "int" : "uint") +
                   std::to_string(8 * sizeof(T));
        } else if constexpr (std::is_same_v<T, std::string>) {
            return "string";
        } else if constexpr (std::is_same_v<T, PoolBuffer>) {
            return "buffer";
        } else if constexpr (detail::IsStdVector<T>::value) {
            return typeOf(typename T::value_type{}) + "[]";
        } else if constexpr (detail::IsStdArray<T>::value) {
            return typeOf(typename T::value_type{}) + "[" + std::to_string(field.size()) + "]";
        } else if constexpr (detail::IsMat<T>::value) {
            return typeOf(typename decltype(field.elements)::value_type{}) + "[" +
                   std::to_string(detail::IsMat<T>::rows) + "x" +
                   std::to_string(detail::IsMat<T>::cols) + "]";
        } else {
            static_assert(
                detail::HasFieldsTemplate<T>::value,
                "qn: this type is not a field: use numbers, std::string, std::vector, "
                "std::array, qn::types::Mat, a pool buffer, or give it a fields template");
            FieldLayout inner(typeName_);
            const_cast<T&>(field).fields(inner);
            std::string result = "{";
            for (std::size_t i = 0; i < inner.lines_.size(); ++i) {
                result += (i == 0 ? "" : ", ") + inner.lines_[i];
            }
            return result + "}";
        }
    }

    const char* typeName_;
    std::vector<std::string> lines_;
    std::vector<std::string> names_;
};

} // namespace qn
