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

/// `value` in decimal, padded on the left with '0' to at least `width` characters (the zeros
/// go before a minus sign: numToStr(-5, 4) is "00-5"); a longer text is never cut.
/// Throws `std::invalid_argument` for a width that does not fit in an `int`.
QN_API std::string numToStr(int value, unsigned long width);

} // namespace qn
