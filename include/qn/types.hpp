// Fixed-size value types shared by the runtime utilities.
#pragma once

#include <array>
#include <cstddef>

namespace qn {
namespace types {

/// A matrix of `R` rows and `C` columns held by value: exactly `R`*`C` elements, row by row,
/// with no other member, so it is `R`*`C`*`sizeof(T)` bytes.
///
/// An aggregate, initialised row by row with braces: `Mat<double, 2, 2> m{1, 2, 3, 4}` has the
/// rows (1, 2) and (3, 4); `Mat<double, 2, 2> z{}` is all zeros.
template <typename T, std::size_t R, std::size_t C>
struct Mat {
    static_assert(R > 0 && C > 0, "a matrix has at least one row and one column");

    /// The elements, row by row: element (r, c) is `elements[r * C + c]`.
    std::array<T, R * C> elements;

    /// The element at row `r` and column `c`, counted from 0; unchecked.
    constexpr T& operator()(std::size_t r, std::size_t c) { return elements[r * C + c]; }
    /// The element at row `r` and column `c` of a constant matrix; unchecked.
    constexpr const T& operator()(std::size_t r, std::size_t c) const {
        return elements[r * C + c];
    }

    /// Element-wise exact comparison.
    friend bool operator==(const Mat& a, const Mat& b) { return a.elements == b.elements; }
    /// True when any element differs.
    friend bool operator!=(const Mat& a, const Mat& b) { return !(a == b); }
};

} // namespace types
} // namespace qn
