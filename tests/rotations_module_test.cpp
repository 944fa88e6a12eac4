// The module behind the rotation conversions: opened on the first conversion, from beside the
// library or through the program's run path, and refused by name when it cannot be used.
#include "rotations_module.hpp"

#include <qn/math.hpp>

#include "expect_throw.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace {

TEST(RotationsModule, IsFoundThroughTheRunPathOfAProgramHoldingTheLibraryStatically) {
    const qn::types::Mat<double, 3, 3> identity =
        qn::math::rodrigues(qn::types::Mat<double, 3, 1>{});
    EXPECT_EQ(identity(0, 0), 1.0);
    EXPECT_EQ(&qn::detail::rotations(), &qn::detail::rotations());
}

TEST(RotationsModule, AFileThatCannotServeIsRefusedByNameWithTheReason) {
    EXPECT_THROW_MSG(qn::detail::openRotations("/nonexistent/quenor_core_rotations.so"),
                     std::runtime_error,
                     "rotations: cannot use /nonexistent/quenor_core_rotations.so: "
                     "/nonexistent/quenor_core_rotations.so: cannot open shared object file: No "
                     "such file or directory");
    // A library without the module's entry.
    try {
        qn::detail::openRotations("libm.so.6");
        ADD_FAILURE() << "a library without the entry was taken";
    } catch (const std::runtime_error& e) {
        EXPECT_THAT(e.what(), testing::StartsWith("rotations: cannot use libm.so.6: "));
        EXPECT_THAT(e.what(), testing::EndsWith("undefined symbol: quenor_core_rotations"));
    }
}

} // namespace
