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
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    return std::string(buffer, result.ptr);
}

template <typename T>
T numberFromString(const std::string& text, const char* type) {
    if (text.empty()) {
        throwConversionError(text, type, "empty text");
    }
    if constexpr (std::is_unsigned_v<T>) {
        if (text.front() == '-') {
            throwConversionError(text, type, "negative, and the type is unsigned");
        }
    }
    T value{};
    const char* first = text.data();
    const char* last = first + text.size();
    const auto result = std::from_chars(first, last, value);
    if (result.ec == std::errc::result_out_of_range) {
        throwConversionError(text, type, "out of range");
    }
    if (result.ec != std::errc() || result.ptr == first) {
        throwConversionError(text, type,
                             std::is_integral_v<T> ? "not a decimal integer" : "not a number");
    }
    if (result.ptr != last) {
        throwConversionError(text, type, "unexpected characters after the number");
    }
    return value;
}

struct DurationUnit {
    const char* suffix;
    std::intmax_t num;
    std::intmax_t den;
    const char* plural;
};

// Longer suffixes first, so that "ms" is not read as "s" after an "m".
constexpr DurationUnit kDurationUnits[] = {
    {"min", 60, 1, "minutes"},
    {"ns", 1, 1000000000, "nanoseconds"},
    {"us", 1, 1000000, "microseconds"},
    {"ms", 1, 1000, "milliseconds"},
    {"h", 3600, 1, "hours"},
    {"s", 1, 1, "seconds"},
};

const char* const kDurationType = "a duration";
const char* const kUnitsRead = "the units read are ns, us, ms, s, min and h";

[[noreturn]] void throwDurationError(const std::string& text, const std::string& reason) {
    throwConversionError(text, kDurationType, reason.c_str());
}

// The whole text as a finite number, or false; long double holds every 64-bit count exactly.
bool readFinite(const std::string& text, long double& value) {
    const char* first = text.data();
    const char* last = first + text.size();
    const auto result = std::from_chars(first, last, value);
    return result.ec == std::errc() && result.ptr == last && std::isfinite(value);
}

std::string tickName(std::intmax_t num, std::intmax_t den) {
    for (const auto& unit : kDurationUnits) {
        if (unit.num == num && unit.den == den) {
            return unit.plural;
        }
    }
    return "ticks of " + std::to_string(num) + "/" + std::to_string(den) + " s";
}

} // namespace

long double detail::parseDuration(const std::string& text, std::intmax_t num, std::intmax_t den,
                                  bool integral, long double lowest, long double highest) {
    if (text.empty()) {
        throwDurationError(text, "empty text");
    }
    const DurationUnit* unit = nullptr;
    for (const auto& candidate : kDurationUnits) {
        const std::size_t length = std::char_traits<char>::length(candidate.suffix);
        if (text.size() >= length &&
            text.compare(text.size() - length, length, candidate.suffix) == 0) {
            unit = &candidate;
            break;
        }
    }
    long double number = 0;
    if (unit == nullptr) {
        throwDurationError(text, readFinite(text, number)
                                     ? std::string("a number needs its unit; ") + kUnitsRead
                                     : std::string("not a number with a unit; ") + kUnitsRead);
    }
    const std::string count =
        text.substr(0, text.size() - std::char_traits<char>::length(unit->suffix));
    if (!readFinite(count, number)) {
        throwDurationError(text, std::string("not a number with a unit; ") + kUnitsRead);
    }
    // In ticks of the target: number * unit / tick, the integers multiplied first.
    const long double ticks =
        number * (static_cast<long double>(unit->num) * static_cast<long double>(den)) /
        (static_cast<long double>(unit->den) * static_cast<long double>(num));
    if (integral) {
        const long double whole = std::round(ticks);
        // Decimal fractions are not exact in binary: "0.001s" is 1000.0000000000000208 us.
        if (std::fabs(ticks - whole) > 1e-9L * std::max(1.0L, std::fabs(ticks))) {
            throwDurationError(text, "not a whole number of " + tickName(num, den));
        }
        if (whole < lowest || whole > highest) {
            throwDurationError(text, "out of range");
        }
        return whole;
    }
    if (ticks < lowest || ticks > highest) {
        throwDurationError(text, "out of range");
    }
    return ticks;
}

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
    std::ostringstream stream;
    stream << std::setfill('0') << std::setw(static_cast<int>(width)) << value;
    return stream.str();
}

} // namespace qn
