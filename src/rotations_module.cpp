// The rotation conversions' implementation, OpenCV's cv::Rodrigues, built as a module of its own
// that the core opens on the first conversion: a program that converts no rotation never loads
// OpenCV's calib3d and what it brings (imgproc, features2d, LAPACK, BLAS, ...).
#include "rotations_module.hpp"

#include <opencv2/calib3d.hpp>
#include <opencv2/core/matx.hpp>

#include <algorithm>

namespace {

// The elements cross over unchanged: both sides hold them row by row.
template <typename T, int RIn, int CIn, int ROut, int COut>
void convert(const T* in, T* out) {
    const cv::Matx<T, RIn, CIn> input(in);
    auto output = cv::Matx<T, ROut, COut>::zeros();
    cv::Rodrigues(input, output, cv::noArray());
    std::copy(output.val, output.val + ROut * COut, out);
}

const qn::detail::RotationFunctions kFunctions = {
    qn::detail::kRotationsInterface, &convert<float, 3, 3, 3, 1>, &convert<float, 3, 1, 3, 3>,
    &convert<double, 3, 3, 3, 1>, &convert<double, 3, 1, 3, 3>};

} // namespace

const qn::detail::RotationFunctions* quenor_core_rotations() { return &kFunctions; }
