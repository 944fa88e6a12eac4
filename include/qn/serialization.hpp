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

namespace qn {

/// The pool buffer that the field classes read and write.
using PoolBuffer = MemoryPool<std::allocator<char>>::Buffer;

namespace detail {

template <class T, class = void>
struct HasFieldsTemplate : std::false_type {};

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
struct IsMat<types::Mat<T, R, C>> : std::true_type {};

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
    /// Nothing when writing; see `FieldReader::check`.
    void check(bool, const char*) const {}

private:
    template <class T>
    void write(const T& field) {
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

} // namespace qn
