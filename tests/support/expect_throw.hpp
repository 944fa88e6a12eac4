// EXPECT_THROW_MSG / ASSERT_THROW_MSG: a statement throws an exception of a given type whose
// what() is exactly the given text.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

/// Expects `statement` to throw `type` (or a class derived from it) with what() equal to `text`.
#define EXPECT_THROW_MSG(statement, type, text)                                                    \
    EXPECT_THAT([&] { statement; },                                                                \
                ::testing::ThrowsMessage<type>(::testing::StrEq(std::string(text))))

/// As EXPECT_THROW_MSG, ending the test on failure.
#define ASSERT_THROW_MSG(statement, type, text)                                                    \
    ASSERT_THAT([&] { statement; },                                                                \
                ::testing::ThrowsMessage<type>(::testing::StrEq(std::string(text))))
