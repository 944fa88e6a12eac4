// Conversions between values and their text.
#pragma once

#include <qn/export.hpp>

#include <string>

namespace qn {

/// The text form of `value`.
template <typename T>
std::string toString(const T& value);

/// The value that `text` denotes.
template <typename T>
T fromString(const std::string& text);

/// The text itself: no trimming, quoting or escaping.
template <>
QN_API std::string toString<std::string>(const std::string& value);

/// The text itself: no trimming, unquoting or unescaping.
template <>
QN_API std::string fromString<std::string>(const std::string& text);

/// `true` gives "true", `false` gives "false".
template <>
QN_API std::string toString<bool>(const bool& value);

/// Reads "true", "false", "1" or "0", exactly (no trimming, case matters).
/// Throws `std::invalid_argument`, quoting the text, for anything else.
template <>
QN_API bool fromString<bool>(const std::string& text);

// Integers are written in decimal; floating-point numbers as the shortest text that reads back
// to the same value ("0.1", "1e+300", "inf", "nan"). Reading accepts exactly what writing can
// produce: the whole text must convert, with no blanks, no leading '+' and no hexadecimal.
// A text that does not convert completely, or a value out of the type's range ("300" for
// unsigned char, "1e999" for float), throws `std::invalid_argument` whose message quotes the
// text and names the type.
#define QN_DECLARE_NUMBER_CONVERSIONS(T)                                                           \
    template <>                                                                                    \
    QN_API std::string toString<T>(const T& value);                                                \
    template <>                                                                                    \
    QN_API T fromString<T>(const std::string& text);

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

/// `value` in decimal, padded on the left with '0' to at least `width` characters (the zeros
/// go before a minus sign: numToStr(-5, 4) is "00-5"); a longer text is never cut.
/// Throws `std::invalid_argument` for a width that does not fit in an `int`.
QN_API std::string numToStr(int value, unsigned long width);

} // namespace qn
