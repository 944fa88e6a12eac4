// Conversions between rotation vectors and rotation matrices.
#pragma once

#include <qn/export.hpp>
#include <qn/types.hpp>

namespace qn {
namespace math {

/// The rotation vector (axis times angle in radians, right-handed) of a 3x3 rotation matrix.
///
/// Defined for `T` = `float` and `double`; the result has the argument's precision. A matrix
/// that is not an exact rotation is handled as OpenCV's `cv::Rodrigues` handles it, and its
/// `cv::Exception` passes through. Pure and thread-safe; allocates nothing at the interface.
template <typename T>
QN_API types::Mat<T, 3, 1> rodrigues(const types::Mat<T, 3, 3>& rotationMatrix);

/// The 3x3 rotation matrix of a rotation vector (axis times angle in radians, right-handed).
///
/// Defined for `T` = `float` and `double`, with the same rules as the other direction.
template <typename T>
QN_API types::Mat<T, 3, 3> rodrigues(const types::Mat<T, 3, 1>& rotationVector);

extern template types::Mat<float, 3, 1> rodrigues<float>(const types::Mat<float, 3, 3>&);
extern template types::Mat<double, 3, 1> rodrigues<double>(const types::Mat<double, 3, 3>&);
extern template types::Mat<float, 3, 3> rodrigues<float>(const types::Mat<float, 3, 1>&);
extern template types::Mat<double, 3, 3> rodrigues<double>(const types::Mat<double, 3, 1>&);

} // namespace math
} // namespace qn
