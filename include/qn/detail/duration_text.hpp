// Internal: reading a duration's text as a count of ticks. Included by <qn/utility.hpp>; never
// include it directly.
#pragma once

#ifndef QN_UTILITY_HPP_
#error "qn/detail/duration_text.hpp is internal: include <qn/utility.hpp> instead"
#endif

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <numeric>
#include <stdexcept>
#include <string>
#include <system_error>

namespace qn::detail {

struct DurationUnit {
    const char* suffix;
    std::intmax_t num;
    std::intmax_t den;
    const char* plural;
};

// Longer suffixes first, so that "ms" is not read as "s" after an "m".
inline constexpr DurationUnit kDurationUnits[] = {
    {"min", 60, 1, "minutes"},
    {"ns", 1, 1000000000, "nanoseconds"},
    {"us", 1, 1000000, "microseconds"},
    {"ms", 1, 1000, "milliseconds"},
    {"h", 3600, 1, "hours"},
    {"s", 1, 1, "seconds"},
};

[[noreturn]] inline void throwDurationError(const std::string& text, const std::string& reason) {
    throw std::invalid_argument("cannot convert \"" + text + "\" to a duration: " + reason);
}

// The whole text as a finite number, or false; long double holds every 64-bit count exactly.
inline bool readFinite(const std::string& text, long double& value) {
    const char* first = text.data();
    const char* last = first + text.size();
    const auto result = std::from_chars(first, last, value);
    return result.ec == std::errc() && result.ptr == last && std::isfinite(value);
}

inline std::string tickName(std::intmax_t num, std::intmax_t den) {
    for (const auto& unit : kDurationUnits) {
        if (unit.num == num && unit.den == den) {
            return unit.plural;
        }
    }
    return "ticks of " + std::to_string(num) + "/" + std::to_string(den) + " s";
}

// Reads "<number><unit>" as a count of ticks of `num`/`den` seconds: whole and within
// [lowest, highest] when `integral`, finite otherwise. Throws std::invalid_argument naming the
// text and saying what is wrong.
inline long double parseDuration(const std::string& text, std::intmax_t num, std::intmax_t den,
                                 bool integral, long double lowest, long double highest) {
    const std::string unitsRead = "the units read are ns, us, ms, s, min and h";
    if (text.empty()) {
        throwDurationError(text, "empty text");
    }
    const DurationUnit* unit = nullptr;
    std::string count;
    for (const auto& candidate : kDurationUnits) {
        const std::string suffix = candidate.suffix;
        if (text.size() >= suffix.size() &&
            text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0) {
            unit = &candidate;
            count = text.substr(0, text.size() - suffix.size());
            break;
        }
    }
    long double number = 0;
    if (unit == nullptr && readFinite(text, number)) {
        throwDurationError(text, "a number needs its unit; " + unitsRead);
    }
    if (unit == nullptr || !readFinite(count, number)) {
        throwDurationError(text, "not a number with a unit; " + unitsRead);
    }
    // In ticks of the target: number * unit / tick, the ratio reduced first, so that a count
    // in the target's own unit is taken as it is and a large count loses no digit.
    const std::intmax_t commonNum = std::gcd(unit->num, num);
    const std::intmax_t commonDen = std::gcd(unit->den, den);
    const long double times =
        static_cast<long double>(unit->num / commonNum) * static_cast<long double>(den / commonDen);
    const long double per =
        static_cast<long double>(unit->den / commonDen) * static_cast<long double>(num / commonNum);
    const long double ticks = number * times / per;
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

} // namespace qn::detail
