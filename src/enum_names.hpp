// The texts of an enumeration's values from one table (internal): the states of a node and of
// the application are named this way.
#pragma once

#include <cstddef>

namespace qn::detail {

// The name `names` gives `value`. `names` lists one name per enumerator, in the order of their
// values, which run from 0 to `Last` without a gap; null for a value outside them.
template <auto Last, std::size_t N>
constexpr const char* enumName(decltype(Last) value, const char* const (&names)[N]) {
    static_assert(N == static_cast<std::size_t>(Last) + 1,
                  "one name for every enumerator, from 0 to the last one");
    const auto index = static_cast<std::size_t>(value);
    return index < N ? names[index] : nullptr;
}

} // namespace qn::detail
