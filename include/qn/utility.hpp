// Conversions between values and their text.
#pragma once
/// Set by this header; its detail headers refuse to be included without it.
#define QN_UTILITY_HPP_

#include <qn/detail/duration_text.hpp>
#include <qn/export.hpp>

#include <chrono>
#include <cstdint>
#include <limits>
#include <ratio>
#include <string>
#include <type_traits>

/// @file
/// Every property speaks text through `qn::toString` and `qn::fromString`. The library converts
/// `std::string`, `bool`, the integer and floating-point types and the `std::chrono` durations.
/// A type of your own becomes usable in properties by specialising `qn::TextConversion` beside
/// it, in a header included wherever such a property is made:
/// @code
/// struct Speed { double metresPerSecond = 0; };
/// template <>
/// struct qn::TextConversion<Speed> {
///     static std::string toString(const Speed& s) { return qn::toString(s.metresPerSecond); }
///     // Throws std::invalid_argument, naming the text, for a text that is no speed.
///     static Speed fromString(const std::string& text) { return {qn::fromString<double>(text)}; }
/// };
/// @endcode
/// A property of a type without a conversion does not compile; the diagnostic names the type
/// (`qn::detail::NoTextConversion<Speed>`) and says what to write.

namespace qn {

/// The text conversion of values of type `T`: specialise it (fully, or partially for a family of
/// types; `Enable` is there for `std::enable_if_t` conditions) with two static functions,
/// `std::string toString(const T&)` and `T fromString(const std::string&)`; the latter throws
/// `std::invalid_argument` for a text that does not denote a value. This primary template
/// stands for "no conversion".
template <typename T, typename Enable = void>
struct TextConversion {
    /// Marks the absence of a conversion; a specialisation does not declare it.
    using NoConversion = void;
};

namespace detail {

// The types the library converts itself, through explicit specialisations of the two functions.
template <typename T>
struct BuiltInConversion : std::false_type {};

template <typename T, typename = void>
struct HasTextConversion : std::true_type {};
template <typename T>
struct HasTextConversion<T, std::void_t<typename TextConversion<T>::NoConversion>>
    : BuiltInConversion<T> {};

template <typename T>
struct NoTextConversion {
    static_assert(HasTextConversion<T>::value,
                  "qn: the type named in NoTextConversion<...> has no text conversion, so it "
                  "cannot be a property or be given to qn::toString/qn::fromString. Provide it "
                  "beside the type: specialise qn::TextConversion<YourType> with "
                  "`static std::string toString(const YourType&)` and "
                  "`static YourType fromString(const std::string&)` (throwing "
                  "std::invalid_argument for a bad text), in a header included wherever the "
                  "property is made. An enumeration is bound with qn::bindEnumProperty instead.");
    static constexpr bool checked = true;
};

} // namespace detail

/// The text form of `value`, through `qn::TextConversion<T>`.
template <typename T>
std::string toString(const T& value) {
    static_assert(detail::NoTextConversion<T>::checked);
    if constexpr (detail::HasTextConversion<T>::value) {
        return TextConversion<T>::toString(value);
    } else {
        // Never compiled into a program: the assertion above has already failed.
        static_cast<void>(value);
        throw 0;
    }
}

/// The value that `text` denotes, through `qn::TextConversion<T>`; throws
/// `std::invalid_argument`, naming the text, for a text that denotes none.
template <typename T>
T fromString(const std::string& text) {
    static_assert(detail::NoTextConversion<T>::checked);
    if constexpr (detail::HasTextConversion<T>::value) {
        return TextConversion<T>::fromString(text);
    } else {
        static_cast<void>(text);
        throw 0;
    }
}

/// The text itself: no trimming, quoting or escaping.
template <>
QN_API std::string toString<std::string>(const std::string& value);

/// The text itself: no trimming, unquoting or unescaping.
template <>
QN_API std::string fromString<std::string>(const std::string& text);

template <>
struct detail::BuiltInConversion<std::string> : std::true_type {};
template <>
struct detail::BuiltInConversion<bool> : std::true_type {};

/// `true` gives "true", `false` gives "false".
template <>
QN_API std::string toString<bool>(const bool& value);

/// Reads "true", "false", "1" or "0", exactly (no trimming, case matters).
/// Throws `std::invalid_argument`, quoting the text, for anything else.
template <>
QN_API bool fromString<bool>(const std::string& text);

/// Declares the conversions of the number type `T`, defined in the library. Integers are
/// written in decimal; floating-point numbers as the shortest text that reads back to the same
/// value ("0.1", "1e+300", "inf", "nan"). Reading accepts exactly what writing can produce: the
/// whole text must convert, with no blanks, no leading '+' and no hexadecimal. A text that does
/// not convert completely, or a value out of the type's range ("300" for unsigned char, "1e999"
/// for float), throws `std::invalid_argument` whose message quotes the text and names the type;
/// a negative text for an unsigned type says that it is negative.
#define QN_DECLARE_NUMBER_CONVERSIONS(T)                                                           \
    template <>                                                                                    \
    QN_API std::string toString<T>(const T& value);                                                \
    template <>                                                                                    \
    QN_API T fromString<T>(const std::string& text);                                               \
    template <>                                                                                    \
    struct detail::BuiltInConversion<T> : std::true_type {};

QN_DECLARE_NUMBER_CONVERSIONS(char)
QN_DECLARE_NUMBER_CONVERSIONS(signed char)
QN_DECLARE_NUMBER_CONVERSIONS(unsigned char)
QN_DECLARE_NUMBER_CONVERSIONS(short)
QN_DECLARE_NUMBER_CONVERSIONS(unsigned short)
QN_DECLARE_NUMBER_CONVERSIONS(int)
QN_DECLARE_NUMBER_CONVERSIONS(unsigned int)
QN_DECLARE_NUMBER_CONVERSIONS(long)
QN_DECLARE_NUMBER_CONVERSIONS(unsigned long)
QN_DECLARE_NUMBER_CONVERSIONS(long long)
QN_DECLARE_NUMBER_CONVERSIONS(unsigned long long)
QN_DECLARE_NUMBER_CONVERSIONS(float)
QN_DECLARE_NUMBER_CONVERSIONS(double)

#undef QN_DECLARE_NUMBER_CONVERSIONS

namespace detail {

// The unit a duration of period `P` is written in, or null for a period without one of its own.
template <typename P>
constexpr const char* durationUnit() {
    if constexpr (std::ratio_equal_v<P, std::nano>) {
        return "ns";
    } else if constexpr (std::ratio_equal_v<P, std::micro>) {
        return "us";
    } else if constexpr (std::ratio_equal_v<P, std::milli>) {
        return "ms";
    } else if constexpr (std::ratio_equal_v<P, std::ratio<1>>) {
        return "s";
    } else if constexpr (std::ratio_equal_v<P, std::ratio<60>>) {
        return "min";
    } else if constexpr (std::ratio_equal_v<P, std::ratio<3600>>) {
        return "h";
    } else {
        return nullptr;
    }
}

} // namespace detail

/// A `std::chrono::duration` as its count and unit, without a blank: "250ms", "2s", "1.5min";
/// the units are ns, us, ms, s, min and h, and a period without a unit of its own is written in
/// seconds. Reading takes a decimal number (a fraction and an exponent allowed) directly
/// followed by one of those units; a bare number, another unit, a fraction of a tick for an
/// integer count and a value beyond the count's range throw `std::invalid_argument`.
template <typename Rep, typename Period>
struct TextConversion<std::chrono::duration<Rep, Period>> {
    static_assert(std::is_arithmetic_v<Rep>,
                  "qn: a duration is converted when its count is a number");
    /// The duration type converted.
    using Duration = std::chrono::duration<Rep, Period>;

    /// The count and the unit of `Duration` ("250ms"); a period without a unit of its own is
    /// written in seconds.
    static std::string toString(const Duration& d) {
        if constexpr (detail::durationUnit<Period>() != nullptr) {
            return qn::toString<Rep>(d.count()) + detail::durationUnit<Period>();
        } else {
            return qn::toString<double>(std::chrono::duration<double>(d).count()) + "s";
        }
    }

    /// A number and one of the units ns, us, ms, s, min, h ("1.5min"), converted to `Duration`.
    static Duration fromString(const std::string& text) {
        using Limits = std::numeric_limits<Rep>;
        const long double ticks = detail::parseDuration(
            text, Period::num, Period::den, std::is_integral_v<Rep>,
            static_cast<long double>(Limits::lowest()), static_cast<long double>(Limits::max()));
        return Duration(static_cast<Rep>(ticks));
    }
};

/// `value` in decimal, padded on the left with '0' to at least `width` characters (the zeros
/// go before a minus sign: numToStr(-5, 4) is "00-5"); a longer text is never cut.
/// Throws `std::invalid_argument` for a width that does not fit in an `int`.
QN_API std::string numToStr(int value, unsigned long width);

} // namespace qn
