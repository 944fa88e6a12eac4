/*
 * Checks the fixed-size matrix type and the conversion between rotation vectors and rotation
 * matrices. The layout tests come first, because the later ones build matrices from flat
 * row-by-row lists and compare them through the element array. The conversion is then checked
 * against known turns, by round trips, and between float and double.
 */
#include <qn/math.hpp>

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <type_traits>

namespace {

using qn::types::Mat;

TEST(Mat, IsExactlyItsElementsRowByRow) {
    using M = Mat<double, 2, 3>;
    // No padding or extra members are allowed; the memcmp below relies on the six doubles filling
    // the object.
    static_assert(sizeof(M) == 6 * sizeof(double));
    static_assert(sizeof(Mat<float, 3, 1>) == 3 * sizeof(float));
    static_assert(std::is_aggregate_v<M>);
    static_assert(std::is_standard_layout_v<M>);
    static_assert(std::is_trivially_copyable_v<M>);

    M m{1, 2, 3, 4, 5, 6};
    EXPECT_EQ(m(0, 0), 1);
    EXPECT_EQ(m(0, 2), 3);
    EXPECT_EQ(m(1, 0), 4);
    EXPECT_EQ(m(1, 2), 6);
    const double raw[6] = {1, 2, 3, 4, 5, 6};
    EXPECT_EQ(std::memcmp(&m, raw, sizeof raw), 0);

    m(1, 1) = 50;
    // Row 1, column 1 of a three-column matrix is element 1 * 3 + 1 = 4.
    EXPECT_EQ(m.elements[4], 50);
    const M& constant = m;
    EXPECT_EQ(constant(1, 1), 50);

    // Empty braces value-initialise the elements, so they are zero and not indeterminate.
    const M zeros{};
    for (double e : zeros.elements) {
        EXPECT_EQ(e, 0.0);
    }
}

TEST(Mat, ComparesElementWise) {
    const Mat<float, 2, 2> a{1, 2, 3, 4};
    Mat<float, 2, 2> b = a;
    EXPECT_TRUE(a == b);
    EXPECT_FALSE(a != b);
    b(1, 0) = -3;
    EXPECT_FALSE(a == b);
    EXPECT_TRUE(a != b);
}

// Room for the trigonometry and for the re-orthogonalisation of the matrix (an SVD, which costs
// a few digits), not for a wrong formula.
template <typename T>
constexpr T kTolerance = std::is_same_v<T, float> ? T(1e-5) : T(1e-12);

// The fixture holds no state; it exists so that each typed test runs once for float and once for
// double.
template <typename T>
class Rodrigues : public testing::Test {};
using Precisions = testing::Types<float, double>;
TYPED_TEST_SUITE(Rodrigues, Precisions);

template <typename T, std::size_t R, std::size_t C>
void expectNear(const Mat<T, R, C>& actual, const Mat<T, R, C>& expected, T tolerance) {
    for (std::size_t i = 0; i < R * C; ++i) {
        EXPECT_NEAR(actual.elements[i], expected.elements[i], tolerance) << "element " << i;
    }
}

TYPED_TEST(Rodrigues, ZeroVectorAndIdentityMatrixCorrespond) {
    using T = TypeParam;
    const Mat<T, 3, 3> identity{1, 0, 0, 0, 1, 0, 0, 0, 1};
    const Mat<T, 3, 1> zero{};
    expectNear(qn::math::rodrigues(zero), identity, kTolerance<T>);
    expectNear(qn::math::rodrigues(identity), zero, kTolerance<T>);
}

TYPED_TEST(Rodrigues, QuarterTurnsAboutTheAxes) {
    using T = TypeParam;
    const T q = static_cast<T>(M_PI / 2);
    const Mat<T, 3, 1> aboutZ{0, 0, q};
    // The columns are the images of the axes: the first, (0, 1, 0), says that a positive quarter
    // turn about Z takes X to Y. This fixes the sign convention, which a round trip alone would
    // not reveal if both directions were flipped.
    const Mat<T, 3, 3> turnZ{0, -1, 0, 1, 0, 0, 0, 0, 1};
    expectNear(qn::math::rodrigues(aboutZ), turnZ, kTolerance<T>);
    expectNear(qn::math::rodrigues(turnZ), aboutZ, kTolerance<T>);

    const Mat<T, 3, 1> aboutX{q, 0, 0};
    const Mat<T, 3, 3> turnX{1, 0, 0, 0, 0, -1, 0, 1, 0};
    expectNear(qn::math::rodrigues(aboutX), turnX, kTolerance<T>);
    expectNear(qn::math::rodrigues(turnX), aboutX, kTolerance<T>);
}

// The direction is the axis and the length is the angle in radians. Each length stays below pi,
// since a longer vector describes the same rotation as a shorter one and would not come back
// unchanged; the last is about 3.0017. The fourth, about 0.00037 long, covers tiny angles.
const std::array<std::array<double, 3>, 6> kVectors{{
    {0.1, -0.2, 0.3},
    {1.0, 0.0, 0.0},
    {-0.5, 2.0, 0.25},
    {1e-4, 2e-4, -3e-4},
    {1.7, 1.7, 1.7}, // angle about 2.94, below pi
    {0.0, -3.0, 0.1},
}};

TYPED_TEST(Rodrigues, VectorToMatrixAndBackRoundTrips) {
    using T = TypeParam;
    for (const auto& v : kVectors) {
        const Mat<T, 3, 1> vector{static_cast<T>(v[0]), static_cast<T>(v[1]), static_cast<T>(v[2])};
        const Mat<T, 3, 3> matrix = qn::math::rodrigues(vector);
        // A rotation matrix: its columns are orthonormal.
        for (std::size_t a = 0; a < 3; ++a) {
            for (std::size_t b = 0; b < 3; ++b) {
                // Dot product of columns a and b: 1 for a column with itself, 0 for two different
                // ones.
                T dot = 0;
                for (std::size_t r = 0; r < 3; ++r) {
                    dot += matrix(r, a) * matrix(r, b);
                }
                EXPECT_NEAR(dot, a == b ? 1 : 0, kTolerance<T>);
            }
        }
        expectNear(qn::math::rodrigues(matrix), vector, kTolerance<T>);
    }
}

// A plain test, not a typed one, because it needs both precisions in the same body.
TEST(Rodrigues, FloatAndDoubleAgreeWithinSinglePrecision) {
    for (const auto& v : kVectors) {
        const Mat<double, 3, 1> d{v[0], v[1], v[2]};
        const Mat<float, 3, 1> f{static_cast<float>(v[0]), static_cast<float>(v[1]),
                                 static_cast<float>(v[2])};
        const Mat<double, 3, 3> md = qn::math::rodrigues(d);
        const Mat<float, 3, 3> mf = qn::math::rodrigues(f);
        for (std::size_t i = 0; i < 9; ++i) {
            EXPECT_NEAR(mf.elements[i], md.elements[i], 1e-6);
        }
        // Starts from the float matrix, so the error of both float conversions adds up; the limit
        // is therefore wider than the 1e-6 above.
        const Mat<float, 3, 1> back = qn::math::rodrigues(mf);
        for (std::size_t i = 0; i < 3; ++i) {
            EXPECT_NEAR(back.elements[i], v[i], 1e-5);
        }
    }
}

} // namespace
