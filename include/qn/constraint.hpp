// Constraints on the values of a setting: ranges, allowed texts, read-only, and their texts.
#pragma once

#include <qn/export.hpp>
#include <qn/utility.hpp>

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace qn {

/// The constraints of a value as texts, for people and tools (descriptions, help, checks).
struct QN_API Constraints {
    std::optional<std::string> minimum; ///< The lower end of the values accepted, if any.
    std::optional<std::string> maximum; ///< The upper end of the values accepted, if any.
    bool minimumOpen = false;           ///< The lower end itself is refused.
    bool maximumOpen = false;           ///< The upper end itself is refused.
    std::vector<std::string> allowed;   ///< The only texts accepted; empty for any.
    bool readOnly = false;              ///< Shown, never set from outside the program.
    /// What a value must be, in words, for a requirement of the program's own
    /// (`qn::satisfies`); empty for none.
    std::string requirement;

    /// "1 to 120", "at least 1", "above 0 and at most 8", "below 1", "one of: fast, slow",
    /// "read-only", or the requirement's own words.
    std::string text() const;
};

namespace detail {
template <typename T>
struct IsDuration : std::false_type {};
template <typename Rep, typename Period>
struct IsDuration<std::chrono::duration<Rep, Period>> : std::true_type {};

// A duration's text in the unit it was written in ("1min" for `1min`); nothing for other types,
// whose ends are shown in the constrained type.
template <typename L>
std::optional<std::string> writtenEnd(const L& limit) {
    if constexpr (IsDuration<L>::value) {
        return toString<L>(limit);
    } else {
        static_cast<void>(limit);
        return std::nullopt;
    }
}
} // namespace detail

/// A range of numbers (or of any type ordered by `<`): each end included, excluded ("open") or
/// absent. Made by `qn::range`, `qn::atLeast`, `qn::above`, `qn::atMost` and `qn::below`; the
/// other end is added with the member of the same name: `qn::above(0.0).atMost(10000.0)`.
/// The ends of a range of durations are shown, in help and refusals, in the unit they were
/// written in: `qn::range(100ms, 1min)` says "100ms to 1min".
template <typename N>
struct Range {
    std::optional<N> minimum;               ///< The lower end, if there is one.
    std::optional<N> maximum;               ///< The upper end, if there is one.
    bool minimumOpen = false;               ///< `minimum` itself is refused.
    bool maximumOpen = false;               ///< `maximum` itself is refused.
    std::optional<std::string> minimumText; ///< A duration's lower end as it was written.
    std::optional<std::string> maximumText; ///< A duration's upper end as it was written.

    /// This range with the upper end `limit`, included. Throws `std::invalid_argument` when no
    /// value would lie in the range.
    Range atMost(N limit) const { return withMaximum(limit, false, detail::writtenEnd(limit)); }
    /// This range with the upper end `limit`, excluded.
    Range below(N limit) const { return withMaximum(limit, true, detail::writtenEnd(limit)); }
    /// This range with the lower end `limit`, included.
    Range atLeast(N limit) const { return withMinimum(limit, false, detail::writtenEnd(limit)); }
    /// This range with the lower end `limit`, excluded.
    Range above(N limit) const { return withMinimum(limit, true, detail::writtenEnd(limit)); }

    /// For a range of durations: the upper end `limit`, included, kept in its own unit.
    template <typename R, typename P, typename M = N,
              std::enable_if_t<detail::IsDuration<M>::value, int> = 0>
    Range atMost(std::chrono::duration<R, P> limit) const {
        return withMaximum(N(limit), false, detail::writtenEnd(limit));
    }
    /// For a range of durations: the upper end `limit`, excluded, kept in its own unit.
    template <typename R, typename P, typename M = N,
              std::enable_if_t<detail::IsDuration<M>::value, int> = 0>
    Range below(std::chrono::duration<R, P> limit) const {
        return withMaximum(N(limit), true, detail::writtenEnd(limit));
    }
    /// For a range of durations: the lower end `limit`, included, kept in its own unit.
    template <typename R, typename P, typename M = N,
              std::enable_if_t<detail::IsDuration<M>::value, int> = 0>
    Range atLeast(std::chrono::duration<R, P> limit) const {
        return withMinimum(N(limit), false, detail::writtenEnd(limit));
    }
    /// For a range of durations: the lower end `limit`, excluded, kept in its own unit.
    template <typename R, typename P, typename M = N,
              std::enable_if_t<detail::IsDuration<M>::value, int> = 0>
    Range above(std::chrono::duration<R, P> limit) const {
        return withMinimum(N(limit), true, detail::writtenEnd(limit));
    }

private:
    Range withMaximum(N limit, bool open, std::optional<std::string> text) const {
        Range r = *this;
        r.maximum = limit;
        r.maximumOpen = open;
        r.maximumText = std::move(text);
        return r.checked();
    }
    Range withMinimum(N limit, bool open, std::optional<std::string> text) const {
        Range r = *this;
        r.minimum = limit;
        r.minimumOpen = open;
        r.minimumText = std::move(text);
        return r.checked();
    }
    Range checked() const {
        if (minimum && maximum &&
            (*maximum < *minimum || (!(*minimum < *maximum) && (minimumOpen || maximumOpen)))) {
            throw std::invalid_argument(
                "range: no value is " + std::string(minimumOpen ? "above " : "at least ") +
                toString<N>(*minimum) + (maximumOpen ? " and below " : " and at most ") +
                toString<N>(*maximum));
        }
        return *this;
    }
};

/// Values from `minimum` to `maximum`, both included, in their common type (`range(1, 2.5)` is
/// a range of doubles, `range(10ms, 2s)` one of milliseconds). Throws `std::invalid_argument`
/// when `maximum` is below `minimum`.
template <typename A, typename B, typename N = std::common_type_t<A, B>>
Range<N> range(A low, B high) {
    Range<N> r = Range<N>{}.atLeast(static_cast<N>(low)).atMost(static_cast<N>(high));
    r.minimumText = detail::writtenEnd(low);
    r.maximumText = detail::writtenEnd(high);
    return r;
}
/// Values from `minimum` up, `minimum` included.
template <typename N>
Range<N> atLeast(N minimum) {
    return Range<N>{}.atLeast(minimum);
}
/// Values above `minimum`, `minimum` excluded.
template <typename N>
Range<N> above(N minimum) {
    return Range<N>{}.above(minimum);
}
/// Values up to `maximum`, `maximum` included.
template <typename N>
Range<N> atMost(N maximum) {
    return Range<N>{}.atMost(maximum);
}
/// Values below `maximum`, `maximum` excluded.
template <typename N>
Range<N> below(N maximum) {
    return Range<N>{}.below(maximum);
}

/// The only texts a string property accepts; see `qn::oneOf`.
struct AllowedTexts {
    std::vector<std::string> texts; ///< The texts accepted, byte for byte.
};
/// A string property that accepts exactly these texts (same bytes). Throws
/// `std::invalid_argument` for an empty list.
QN_API AllowedTexts oneOf(std::vector<std::string> texts);

/// A property shown but never set from outside: `set`, `setFromString`, the command line and
/// the configuration file refuse it (the file neither writes nor reads it); the program changes
/// the datum itself.
struct ReadOnly {};
/// See `qn::ReadOnly`.
constexpr ReadOnly readOnly() { return {}; }

/// A requirement of the program's own on a value: `predicate(value)` is true for every value
/// accepted. Made by `qn::satisfies`.
template <typename P>
struct Requirement {
    P predicate;      ///< Called with the value; true when it is accepted.
    std::string what; ///< What an accepted value is, as a noun phrase.
};
/// A value accepted only when `predicate(value)` is true; `what` names such a value in a noun
/// phrase, shown in the help and the description ("[accepts an endpoint tcp://HOST:PORT or
/// ipc://PATH]") and in a refusal ("\"foo://x\" is not an endpoint tcp://HOST:PORT or
/// ipc://PATH"). For a requirement that ranges and choices cannot say:
/// @code
/// qn::bindProperty(endpoint_, "where to send",
///                  qn::satisfies(isEndpoint, "an endpoint tcp://HOST:PORT or ipc://PATH"));
/// @endcode
/// The predicate runs wherever the value is set, and on every text strict loading checks; an
/// exception it throws passes out. Throws `std::invalid_argument` when `what` is empty.
template <typename P>
Requirement<std::decay_t<P>> satisfies(P&& predicate, std::string what) {
    if (what.empty()) {
        throw std::invalid_argument("satisfies: say what the value must be");
    }
    return {std::forward<P>(predicate), std::move(what)};
}

/// One constraint on values of type `T`, made from a range (`qn::range`, `qn::atLeast`,
/// `qn::above`, `qn::atMost`, `qn::below`), `qn::oneOf` (strings only) or `qn::readOnly`, and
/// given to `qn::bindProperty` or `qn::makeProperty`.
template <typename T>
class Constraint {
public:
    /// Throws `std::invalid_argument` when an end does not fit in `T` (-1 for an unsigned type).
    template <typename N>
    Constraint(const Range<N>& limits) { // NOLINT: converts implicitly by design
        if (limits.minimum) {
            minimum_ = convert(*limits.minimum, "minimum");
            summary_.minimum = shownEnd(*minimum_, limits.minimumText);
            summary_.minimumOpen = limits.minimumOpen;
            minimumOpen_ = limits.minimumOpen;
        }
        if (limits.maximum) {
            maximum_ = convert(*limits.maximum, "maximum");
            summary_.maximum = shownEnd(*maximum_, limits.maximumText);
            summary_.maximumOpen = limits.maximumOpen;
            maximumOpen_ = limits.maximumOpen;
        }
    }
    /// Accepts only the texts of `allowed` (a string property only).
    Constraint(AllowedTexts allowed) { // NOLINT
        static_assert(std::is_same_v<T, std::string>,
                      "qn: allowed texts constrain a string property; use an enumeration for "
                      "other types");
        summary_.allowed = std::move(allowed.texts);
    }
    /// Refuses every value set from outside.
    Constraint(ReadOnly) : readOnly_(true) { summary_.readOnly = true; } // NOLINT
    /// Accepts the values `requirement`'s predicate accepts.
    template <typename P>
    Constraint(Requirement<P> requirement) // NOLINT
        : requirement_(std::move(requirement.predicate)) {
        summary_.requirement = std::move(requirement.what);
    }

    /// Whether setting `v` is accepted: the quick test before `problem` says why not.
    bool accepts(const T& v) const {
        if (readOnly_) {
            return false;
        }
        if constexpr (std::is_floating_point_v<T>) {
            if (v != v) {
                return false;
            }
        }
        if (minimum_ && (minimumOpen_ ? !(*minimum_ < v) : v < *minimum_)) {
            return false;
        }
        if (maximum_ && (maximumOpen_ ? !(v < *maximum_) : *maximum_ < v)) {
            return false;
        }
        if (requirement_ && !requirement_(v)) {
            return false;
        }
        if constexpr (std::is_same_v<T, std::string>) {
            return summary_.allowed.empty() ||
                   std::find(summary_.allowed.begin(), summary_.allowed.end(), v) !=
                       summary_.allowed.end();
        }
        return true;
    }

    /// What is wrong with setting `v`, without the property's name; empty when it is accepted.
    std::string problem(const T& v) const {
        if (summary_.readOnly) {
            return readOnlyProblem(toString<T>(v));
        }
        return problemShown(v, quoted(v));
    }

    /// What is wrong with setting the value `text` denotes: the constraint's complaint, or the
    /// conversion's for a text that denotes none; empty when it is accepted. A duration is
    /// named as it was written ("2h is above the maximum 1min").
    std::string problemWithText(const std::string& text) const {
        if (summary_.readOnly) {
            return readOnlyProblem(text);
        }
        try {
            const T v = fromString<T>(text);
            if constexpr (detail::IsDuration<T>::value) {
                return problemShown(v, text);
            } else {
                return problemShown(v, quoted(v));
            }
        } catch (const std::invalid_argument& e) {
            return e.what();
        }
    }

    /// The constraint as texts.
    const Constraints& summary() const { return summary_; }

private:
    std::string problemShown(const T& v, const std::string& shownValue) const {
        if constexpr (std::is_floating_point_v<T>) {
            if (v != v) {
                return shownValue + " is not a number, and the range is " + summary_.text();
            }
        }
        if (minimum_ && summary_.minimumOpen && !(*minimum_ < v)) {
            return shownValue + " is not above " + *summary_.minimum;
        }
        if (minimum_ && v < *minimum_) {
            return shownValue + " is below the minimum " + *summary_.minimum;
        }
        if (maximum_ && summary_.maximumOpen && !(v < *maximum_)) {
            return shownValue + " is not below " + *summary_.maximum;
        }
        if (maximum_ && *maximum_ < v) {
            return shownValue + " is above the maximum " + *summary_.maximum;
        }
        if constexpr (std::is_same_v<T, std::string>) {
            if (!summary_.allowed.empty() &&
                std::find(summary_.allowed.begin(), summary_.allowed.end(), v) ==
                    summary_.allowed.end()) {
                return shownValue + " is not " + summary_.text();
            }
        }
        if (requirement_ && !requirement_(v)) {
            return shownValue + " is not " + summary_.requirement;
        }
        return {};
    }

    // A duration's end in the unit it was written in, when that names the same value.
    static std::string shownEnd(const T& end, const std::optional<std::string>& written) {
        if constexpr (detail::IsDuration<T>::value) {
            if (written) {
                return *written;
            }
        }
        static_cast<void>(written);
        return toString<T>(end);
    }

    std::string readOnlyProblem(const std::string& text) const {
        return shown(text) + " cannot be set: the property is read-only";
    }

    template <typename N>
    static T convert(const N& end, const char* which) {
        const T converted = static_cast<T>(end);
        if constexpr (std::is_arithmetic_v<N> && std::is_arithmetic_v<T>) {
            bool lost = static_cast<N>(converted) != end;
            if constexpr (std::is_signed_v<N> && std::is_unsigned_v<T>) {
                lost = lost || end < 0;
            }
            if (lost) {
                throw std::invalid_argument(std::string("range: the ") + which + " " +
                                            toString<N>(end) + " does not fit in the type");
            }
        }
        return converted;
    }

    // Strings in quotes, so that blanks and the empty text show; other values as they are.
    static std::string shown(const std::string& text) {
        if constexpr (std::is_same_v<T, std::string>) {
            return "\"" + text + "\"";
        } else {
            return text;
        }
    }
    static std::string quoted(const T& v) { return shown(toString<T>(v)); }

    // What `accepts` reads, together; the texts apart.
    std::optional<T> minimum_;
    std::optional<T> maximum_;
    bool minimumOpen_ = false;
    bool maximumOpen_ = false;
    bool readOnly_ = false;
    std::function<bool(const T&)> requirement_;
    Constraints summary_;
};

} // namespace qn
