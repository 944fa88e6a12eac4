/*
 * Converts strings, bool and the listed number types to and from text, and pads integers with
 * zeros. The numeric specialisations come from one macro and share numberToString and
 * numberFromString, which use std::to_chars and std::from_chars and so ignore the locale. Parsing
 * a number or a bool takes the whole text or throws std::invalid_argument with the text, the type
 * and the reason.
 */
#include <qn/utility.hpp>

#include <algorithm>
#include <charconv>
#include <climits>
#include <cmath>
#include <iomanip>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <type_traits>

namespace qn {

namespace {

// Every conversion failure reads the same way, because the user meets it as the answer to a bad
// command-line value or configuration entry.
[[noreturn]] void throwConversionError(const std::string& text, const char* type,
                                       const char* reason) {
    throw std::invalid_argument("cannot convert \"" + text + "\" to " + type + ": " + reason);
}

template <typename T>
std::string numberToString(T value) {
    // Enough for any integer in decimal and for the shortest round-trip form of a double.
    char buffer[64];
    // Floating-point values get the shortest text that reads back to the same value, so 0.1 gives
    // 0.1.
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    return std::string(buffer, result.ptr);
}

template <typename T>
T numberFromString(const std::string& text, const char* type) {
    if (text.empty()) {
        throwConversionError(text, type, "empty text");
    }
    // from_chars would refuse the minus sign too, but then the message would say the text is not a
    // decimal integer.
    if constexpr (std::is_unsigned_v<T>) {
        if (text.front() == '-') {
            throwConversionError(text, type, "negative, and the type is unsigned");
        }
    }
    T value{};
    const char* first = text.data();
    const char* last = first + text.size();
    // Neither leading spaces nor a plus sign are skipped, so " 5" and "+5" are refused.
    const auto result = std::from_chars(first, last, value);
    // Tested before the general error, which would otherwise call 300 for an unsigned char not a
    // decimal integer.
    if (result.ec == std::errc::result_out_of_range) {
        throwConversionError(text, type, "out of range");
    }
    if (result.ec != std::errc() || result.ptr == first) {
        throwConversionError(text, type,
                             std::is_integral_v<T> ? "not a decimal integer" : "not a number");
    }
    // A number followed by anything else is refused: as an int, 1e3 stops after the 1, while as a
    // double it reads as 1000.
    if (result.ptr != last) {
        throwConversionError(text, type, "unexpected characters after the number");
    }
    return value;
}

} // namespace

template <>
std::string toString<std::string>(const std::string& value) {
    return value;
}

template <>
std::string fromString<std::string>(const std::string& text) {
    return text;
}

template <>
std::string toString<bool>(const bool& value) {
    return value ? "true" : "false";
}

template <>
bool fromString<bool>(const std::string& text) {
    // The match is exact: True, yes or a value with spaces around it is refused.
    if (text == "true" || text == "1") {
        return true;
    }
    if (text == "false" || text == "0") {
        return false;
    }
    throwConversionError(text, "bool", "expected true, false, 1 or 0");
}

#define QN_DEFINE_NUMBER_CONVERSIONS(T)                                                            \
    template <>                                                                                    \
    std::string toString<T>(const T& value) {                                                      \
        return numberToString(value);                                                              \
    }                                                                                              \
    template <>                                                                                    \
    T fromString<T>(const std::string& text) {                                                     \
        return numberFromString<T>(text, #T);                                                      \
    }

// The character types count as small integers here: the char A becomes 65, and the text A is
// refused.
QN_DEFINE_NUMBER_CONVERSIONS(char)
QN_DEFINE_NUMBER_CONVERSIONS(signed char)
QN_DEFINE_NUMBER_CONVERSIONS(unsigned char)
QN_DEFINE_NUMBER_CONVERSIONS(short)
QN_DEFINE_NUMBER_CONVERSIONS(unsigned short)
QN_DEFINE_NUMBER_CONVERSIONS(int)
QN_DEFINE_NUMBER_CONVERSIONS(unsigned int)
QN_DEFINE_NUMBER_CONVERSIONS(long)
QN_DEFINE_NUMBER_CONVERSIONS(unsigned long)
QN_DEFINE_NUMBER_CONVERSIONS(long long)
QN_DEFINE_NUMBER_CONVERSIONS(unsigned long long)
QN_DEFINE_NUMBER_CONVERSIONS(float)
QN_DEFINE_NUMBER_CONVERSIONS(double)

#undef QN_DEFINE_NUMBER_CONVERSIONS

std::string numToStr(int value, unsigned long width) {
    // A width beyond int would wrap to a negative or absurd field width; refuse it instead.
    if (width > static_cast<unsigned long>(INT_MAX)) {
        throw std::invalid_argument("numToStr: width " + std::to_string(width) +
                                    " does not fit in an int");
    }
    // The width is a minimum: 7 with width 3 gives 007, while 1234 with width 3 stays 1234.
    std::ostringstream stream;
    stream << std::setfill('0') << std::setw(static_cast<int>(width)) << value;
    return stream.str();
}

} // namespace qn
