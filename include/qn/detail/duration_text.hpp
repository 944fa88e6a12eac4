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

inline std::string tickName(std::intmax_t num, std::intmax_t den) {
    for (const auto& unit : kDurationUnits) {
        if (unit.num == num && unit.den == den) {
            return unit.plural;
        }
    }
    return "ticks of " + std::to_string(num) + "/" + std::to_string(den) + " s";
}

inline const DurationUnit* findDurationUnit(const std::string& suffix) {
    for (const auto& unit : kDurationUnits) {
        if (suffix == unit.suffix) {
            return &unit;
        }
    }
    return nullptr;
}

__extension__ typedef unsigned __int128 DurationWide;

// Whole ticks of a decimal number, computed exactly (a binary fraction would round
// "1000000000.5ms" to a whole count): the number is digits * 10^exponent, and one of `unit` is
// p / q ticks. Returns false with `whole` false for a fraction of a tick, false with `whole`
// true for a count beyond `limit`. A number so far from the tick that the arithmetic would pass
// 128 bits is out of range (a huge exponent) or a fraction (a huge negative one).
inline bool exactTicks(const std::string& number, const DurationUnit& unit, std::intmax_t num,
                       std::intmax_t den, DurationWide limit, DurationWide& ticks, bool& whole) {
    constexpr DurationWide kCap = DurationWide(1) << 120;
    std::string digits;
    long long exponent = 0;
    bool fraction = false;
    bool inExponent = false;
    bool exponentNegative = false;
    long long exponentValue = 0;
    for (const char c : number) {
        if (inExponent) {
            if (c == '-') {
                exponentNegative = true;
            } else if (c >= '0' && c <= '9' && exponentValue < 1000000) {
                exponentValue = exponentValue * 10 + (c - '0');
            }
        } else if (c == '.') {
            fraction = true;
        } else if (c == 'e' || c == 'E') {
            inExponent = true;
        } else if (c >= '0' && c <= '9') {
            if (!(digits.empty() && c == '0')) {
                digits += c;
            }
            if (fraction) {
                --exponent;
            }
        }
    }
    exponent += exponentNegative ? -exponentValue : exponentValue;
    while (!digits.empty() && digits.back() == '0') {
        digits.pop_back();
        ++exponent;
    }
    whole = true;
    ticks = 0;
    if (digits.empty()) {
        return true; // zero, whatever its unit
    }
    const std::intmax_t commonNum = std::gcd(unit.num, num);
    const std::intmax_t commonDen = std::gcd(unit.den, den);
    DurationWide p = DurationWide(unit.num / commonNum) * DurationWide(den / commonDen);
    DurationWide q = DurationWide(unit.den / commonDen) * DurationWide(num / commonNum);
    // Each power of ten goes into the fraction p / q, which stays reduced.
    for (; exponent > 0; --exponent) {
        if (q % 10 == 0) {
            q /= 10;
        } else if (q % 5 == 0) {
            q /= 5;
            p *= 2;
        } else if (q % 2 == 0) {
            q /= 2;
            p *= 5;
        } else {
            p *= 10;
        }
        if (p > kCap) {
            return false;
        }
    }
    for (; exponent < 0; ++exponent) {
        if (p % 10 == 0) {
            p /= 10;
        } else if (p % 5 == 0) {
            p /= 5;
            q *= 2;
        } else if (p % 2 == 0) {
            p /= 2;
            q *= 5;
        } else {
            q *= 10;
        }
        if (q > kCap) {
            whole = false;
            return false;
        }
    }
    // digits * p / q is whole exactly when q divides digits (p and q have no common factor).
    DurationWide quotient = 0;
    DurationWide remainder = 0;
    bool beyond = false;
    for (const char c : digits) {
        remainder = remainder * 10 + DurationWide(c - '0');
        if (!beyond) {
            quotient = quotient * 10 + remainder / q;
            beyond = quotient > limit;
        }
        remainder %= q;
    }
    if (remainder != 0) {
        whole = false;
        return false;
    }
    if (beyond || (p != 0 && quotient > limit / p)) {
        return false;
    }
    ticks = quotient * p;
    return ticks <= limit;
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
    const char* first = text.data();
    const char* last = first + text.size();
    long double number = 0;
    const auto read = std::from_chars(first, last, number);
    if (read.ec == std::errc::invalid_argument ||
        (read.ec == std::errc() && !std::isfinite(number))) {
        throwDurationError(text, "not a number with a unit; " + unitsRead);
    }
    const std::string numberText(first, read.ptr);
    const std::string rest(read.ptr, last);
    if (rest.empty()) {
        throwDurationError(text, "a number needs its unit; " + unitsRead);
    }
    const DurationUnit* unit = findDurationUnit(rest);
    if (unit == nullptr) {
        const std::size_t named = rest.find_first_not_of(" \t");
        const std::string written = named == std::string::npos ? rest : rest.substr(named);
        if (named != 0 && findDurationUnit(written) != nullptr) {
            throwDurationError(text, "the unit follows the number without a blank: \"" +
                                         numberText + written + "\"");
        }
        const char lead = rest[0];
        if (lead == ' ' || lead == '\t' || (lead >= 'a' && lead <= 'z') ||
            (lead >= 'A' && lead <= 'Z')) {
            throwDurationError(text, "unknown unit \"" + written + "\"; " + unitsRead);
        }
        throwDurationError(text, "not a number with a unit; " + unitsRead);
    }
    if (integral) {
        const bool negative = numberText[0] == '-';
        const long double bound = negative ? -lowest : highest;
        DurationWide ticks = 0;
        bool whole = true;
        if (!exactTicks(numberText, *unit, num, den,
                        bound < 0 ? DurationWide(0) : static_cast<DurationWide>(bound), ticks,
                        whole)) {
            throwDurationError(text, whole ? std::string("out of range")
                                           : "not a whole number of " + tickName(num, den));
        }
        const long double magnitude = static_cast<long double>(ticks);
        return negative ? -magnitude : magnitude;
    }
    if (read.ec == std::errc::result_out_of_range) {
        throwDurationError(text, "out of range");
    }
    // In ticks of the target: number * unit / tick, the ratio reduced first, so that a count
    // in the target's own unit is taken as it is.
    const std::intmax_t commonNum = std::gcd(unit->num, num);
    const std::intmax_t commonDen = std::gcd(unit->den, den);
    const long double times =
        static_cast<long double>(unit->num / commonNum) * static_cast<long double>(den / commonDen);
    const long double per =
        static_cast<long double>(unit->den / commonDen) * static_cast<long double>(num / commonNum);
    const long double ticks = number * times / per;
    if (ticks < lowest || ticks > highest) {
        throwDurationError(text, "out of range");
    }
    return ticks;
}

} // namespace qn::detail
