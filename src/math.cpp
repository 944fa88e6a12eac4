#include <qn/math.hpp>

#include <opencv2/calib3d.hpp>
#include <opencv2/core/matx.hpp>

#include <algorithm>

namespace qn {
namespace math {

namespace {

// Both matrix types hold their elements row by row, so the elements cross over unchanged.
template <typename T, std::size_t R, std::size_t C>
cv::Matx<T, static_cast<int>(R), static_cast<int>(C)> toMatx(const types::Mat<T, R, C>& m) {
    return cv::Matx<T, static_cast<int>(R), static_cast<int>(C)>(m.elements.data());
}

template <typename T, int R, int C>
types::Mat<T, static_cast<std::size_t>(R), static_cast<std::size_t>(C)>
fromMatx(const cv::Matx<T, R, C>& m) {
    types::Mat<T, static_cast<std::size_t>(R), static_cast<std::size_t>(C)> result{};
    std::copy(m.val, m.val + R * C, result.elements.begin());
    return result;
}

template <typename T, int ROut, int COut, typename In>
types::Mat<T, static_cast<std::size_t>(ROut), static_cast<std::size_t>(COut)>
convert(const In& input) {
    const auto in = toMatx(input);
    auto out = cv::Matx<T, ROut, COut>::zeros();
    cv::Rodrigues(in, out, cv::noArray());
    return fromMatx(out);
}

} // namespace

template <typename T>
types::Mat<T, 3, 1> rodrigues(const types::Mat<T, 3, 3>& rotationMatrix) {
    return convert<T, 3, 1>(rotationMatrix);
}

template <typename T>
types::Mat<T, 3, 3> rodrigues(const types::Mat<T, 3, 1>& rotationVector) {
    return convert<T, 3, 3>(rotationVector);
}

template types::Mat<float, 3, 1> rodrigues<float>(const types::Mat<float, 3, 3>&);
template types::Mat<double, 3, 1> rodrigues<double>(const types::Mat<double, 3, 3>&);
template types::Mat<float, 3, 3> rodrigues<float>(const types::Mat<float, 3, 1>&);
template types::Mat<double, 3, 3> rodrigues<double>(const types::Mat<double, 3, 1>&);

} // namespace math
} // namespace qn
