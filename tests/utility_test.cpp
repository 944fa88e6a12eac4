#include <qn/utility.hpp>

#include <gtest/gtest.h>

#include <climits>
#include <stdexcept>
#include <string>

namespace {

TEST(Utility, StringConversionsAreIdentities) {
    for (const std::string text : {"", "a b", "  padded  ", "\"quoted\"", "tab\there"}) {
        EXPECT_EQ(qn::toString<std::string>(text), text);
        EXPECT_EQ(qn::fromString<std::string>(text), text);
    }
}

TEST(Utility, NumToStrPadsTheWholeTextOnTheLeft) {
    struct Case {
        int value;
        unsigned long width;
        const char* expected;
    };
    const Case cases[] = {
        {7, 3, "007"},       {42, 6, "000042"},
        {-5, 4, "00-5"},     {-5, 2, "-5"},
        {0, 3, "000"},       {0, 0, "0"},
        {0, 1, "0"},         {123, 3, "123"},
        {12345, 3, "12345"}, {INT_MIN, 12, "0-2147483648"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(qn::numToStr(c.value, c.width), c.expected) << c.value << " width " << c.width;
    }
}

TEST(Utility, NumToStrRefusesWidthsBeyondInt) {
    const unsigned long width = static_cast<unsigned long>(INT_MAX) + 1;
    try {
        qn::numToStr(1, width);
        FAIL() << "expected std::invalid_argument";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "numToStr: width 2147483648 does not fit in an int");
    }
}

} // namespace
