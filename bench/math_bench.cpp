// Rotation conversions against calling cv::Rodrigues on cv::Matx directly: the difference is the
// cost of the library's mapping between the two matrix types.
#include <qn/math.hpp>

#include <benchmark/benchmark.h>

#include <opencv2/calib3d.hpp>
#include <opencv2/core/matx.hpp>

namespace {

// Converts one fixed rotation vector to a matrix, and such a matrix back to a vector, once through
// OpenCV and once through qn::math::rodrigues, in float and double. Both sides start from the same
// numbers, so their times compare in pairs. Passing a non-const input to DoNotOptimize makes the
// compiler assume it changed, so the conversion can't be computed once and reused.
template <typename T>
void BM_CvRodrigues_VectorToMatrix(benchmark::State& state) {
    cv::Matx<T, 3, 1> vector(T(0.1), T(-0.2), T(0.3));
    for (auto _ : state) {
        benchmark::DoNotOptimize(vector);
        // Created inside the loop, so zeroing the result is part of the measured time.
        cv::Matx<T, 3, 3> matrix = cv::Matx<T, 3, 3>::zeros();
        cv::Rodrigues(vector, matrix, cv::noArray());
        benchmark::DoNotOptimize(matrix);
    }
}
BENCHMARK_TEMPLATE(BM_CvRodrigues_VectorToMatrix, float);
BENCHMARK_TEMPLATE(BM_CvRodrigues_VectorToMatrix, double);

template <typename T>
void BM_Rodrigues_VectorToMatrix(benchmark::State& state) {
    qn::types::Mat<T, 3, 1> vector{T(0.1), T(-0.2), T(0.3)};
    for (auto _ : state) {
        benchmark::DoNotOptimize(vector);
        benchmark::DoNotOptimize(qn::math::rodrigues(vector));
    }
}
BENCHMARK_TEMPLATE(BM_Rodrigues_VectorToMatrix, float);
BENCHMARK_TEMPLATE(BM_Rodrigues_VectorToMatrix, double);

template <typename T>
void BM_CvRodrigues_MatrixToVector(benchmark::State& state) {
    cv::Matx<T, 3, 3> matrix;
    // Runs before the loop, so only the way back is timed; the angle is sqrt(0.01 + 0.04 + 0.09),
    // about 0.374 rad, away from 0 and pi.
    cv::Rodrigues(cv::Matx<T, 3, 1>(T(0.1), T(-0.2), T(0.3)), matrix);
    for (auto _ : state) {
        benchmark::DoNotOptimize(matrix);
        cv::Matx<T, 3, 1> vector = cv::Matx<T, 3, 1>::zeros();
        cv::Rodrigues(matrix, vector, cv::noArray());
        benchmark::DoNotOptimize(vector);
    }
}
BENCHMARK_TEMPLATE(BM_CvRodrigues_MatrixToVector, float);
BENCHMARK_TEMPLATE(BM_CvRodrigues_MatrixToVector, double);

template <typename T>
void BM_Rodrigues_MatrixToVector(benchmark::State& state) {
    // The argument's shape selects the direction: 3x1 here, 3x3 in the loop.
    const qn::types::Mat<T, 3, 3> matrix =
        qn::math::rodrigues(qn::types::Mat<T, 3, 1>{T(0.1), T(-0.2), T(0.3)});
    for (auto _ : state) {
        benchmark::DoNotOptimize(matrix);
        benchmark::DoNotOptimize(qn::math::rodrigues(matrix));
    }
}
BENCHMARK_TEMPLATE(BM_Rodrigues_MatrixToVector, float);
BENCHMARK_TEMPLATE(BM_Rodrigues_MatrixToVector, double);

} // namespace
