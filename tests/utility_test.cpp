#include <qn/utility.hpp>

#include "expect_throw.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <cmath>
#include <cstdint>
#include <limits>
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
    EXPECT_THROW_MSG(qn::numToStr(1, width), std::invalid_argument,
                     "numToStr: width 2147483648 does not fit in an int");
}

TEST(Utility, BoolWritesWordsAndReadsWordsOrDigits) {
    EXPECT_EQ(qn::toString<bool>(true), "true");
    EXPECT_EQ(qn::toString<bool>(false), "false");
    EXPECT_TRUE(qn::fromString<bool>("true"));
    EXPECT_TRUE(qn::fromString<bool>("1"));
    EXPECT_FALSE(qn::fromString<bool>("false"));
    EXPECT_FALSE(qn::fromString<bool>("0"));
    EXPECT_THROW_MSG(qn::fromString<bool>("True"), std::invalid_argument,
                     "cannot convert \"True\" to bool: expected true, false, 1 or 0");
    for (const char* text : {"", "yes", "2", " 1", "true "}) {
        EXPECT_THROW(qn::fromString<bool>(text), std::invalid_argument) << '"' << text << '"';
    }
}

TEST(Utility, IntegersAreDecimalAtTheirLimits) {
    EXPECT_EQ(qn::toString<int>(-42), "-42");
    EXPECT_EQ(qn::toString<unsigned char>(255), "255");
    EXPECT_EQ(qn::toString<signed char>(-128), "-128");
    EXPECT_EQ(qn::toString<long long>(LLONG_MIN), "-9223372036854775808");
    EXPECT_EQ(qn::toString<unsigned long long>(ULLONG_MAX), "18446744073709551615");
    EXPECT_EQ(qn::fromString<short>("-32768"), SHRT_MIN);
    EXPECT_EQ(qn::fromString<unsigned short>("65535"), USHRT_MAX);
    EXPECT_EQ(qn::fromString<unsigned int>("4294967295"), UINT_MAX);
    EXPECT_EQ(qn::fromString<long>("-9223372036854775808"), LONG_MIN);
    EXPECT_EQ(qn::fromString<unsigned long>("007"), 7ul);
    EXPECT_EQ(qn::fromString<char>("65"), 'A');
}

TEST(Utility, TextsThatDoNotConvertCompletelyAreRefusedWithTextAndType) {
    struct Case {
        const char* expected;
        void (*convert)();
    };
    const Case cases[] = {
        {"cannot convert \"\" to int: empty text", [] { qn::fromString<int>(""); }},
        {"cannot convert \"abc\" to int: not a decimal integer",
         [] { qn::fromString<int>("abc"); }},
        {"cannot convert \"12x\" to int: unexpected characters after the number",
         [] { qn::fromString<int>("12x"); }},
        {"cannot convert \" 12\" to int: not a decimal integer",
         [] { qn::fromString<int>(" 12"); }},
        {"cannot convert \"+12\" to int: not a decimal integer",
         [] { qn::fromString<int>("+12"); }},
        {"cannot convert \"1.5\" to long: unexpected characters after the number",
         [] { qn::fromString<long>("1.5"); }},
        {"cannot convert \"0x10\" to int: unexpected characters after the number",
         [] { qn::fromString<int>("0x10"); }},
        {"cannot convert \"2147483648\" to int: out of range",
         [] { qn::fromString<int>("2147483648"); }},
        {"cannot convert \"256\" to unsigned char: out of range",
         [] { qn::fromString<unsigned char>("256"); }},
        {"cannot convert \"-1\" to unsigned int: negative, and the type is unsigned",
         [] { qn::fromString<unsigned int>("-1"); }},
        {"cannot convert \"-0\" to unsigned char: negative, and the type is unsigned",
         [] { qn::fromString<unsigned char>("-0"); }},
        {"cannot convert \"-7\" to unsigned long long: negative, and the type is unsigned",
         [] { qn::fromString<unsigned long long>("-7"); }},
        {"cannot convert \"1e999\" to float: out of range", [] { qn::fromString<float>("1e999"); }},
        {"cannot convert \"1e999\" to double: out of range",
         [] { qn::fromString<double>("1e999"); }},
        {"cannot convert \"abc\" to double: not a number", [] { qn::fromString<double>("abc"); }},
        {"cannot convert \"\" to double: empty text", [] { qn::fromString<double>(""); }},
        {"cannot convert \"1.5 \" to double: unexpected characters after the number",
         [] { qn::fromString<double>("1.5 "); }},
    };
    for (const auto& c : cases) {
        EXPECT_THROW_MSG(c.convert(), std::invalid_argument, c.expected);
    }
}

TEST(Utility, FloatingPointTextIsTheShortestThatReadsBack) {
    EXPECT_EQ(qn::toString<double>(0.1), "0.1");
    EXPECT_EQ(qn::toString<float>(0.1f), "0.1");
    EXPECT_EQ(qn::toString<double>(1e300), "1e+300");
    EXPECT_EQ(qn::toString<double>(-2.5), "-2.5");
    EXPECT_EQ(qn::toString<double>(3), "3");
    const double doubles[] = {0.1,
                              1.0 / 3.0,
                              -0.0,
                              6.02214076e23,
                              std::numeric_limits<double>::min(),
                              std::numeric_limits<double>::denorm_min(),
                              std::numeric_limits<double>::max(),
                              std::numeric_limits<double>::lowest(),
                              std::numeric_limits<double>::infinity(),
                              -std::numeric_limits<double>::infinity()};
    for (const double d : doubles) {
        const double back = qn::fromString<double>(qn::toString<double>(d));
        EXPECT_EQ(back, d) << qn::toString<double>(d);
        EXPECT_EQ(std::signbit(back), std::signbit(d));
    }
    const float floats[] = {0.1f, 1.0f / 3.0f, std::numeric_limits<float>::max(),
                            std::numeric_limits<float>::denorm_min()};
    for (const float f : floats) {
        EXPECT_EQ(qn::fromString<float>(qn::toString<float>(f)), f) << qn::toString<float>(f);
    }
    EXPECT_TRUE(std::isnan(qn::fromString<double>(qn::toString<double>(std::nan("")))));
    EXPECT_DOUBLE_EQ(qn::fromString<double>("1e-3"), 0.001);
}

TEST(Utility, DurationsAreWrittenWithTheUnitOfTheirPeriod) {
    using namespace std::chrono_literals;
    EXPECT_EQ(qn::toString(250ms), "250ms");
    EXPECT_EQ(qn::toString(2s), "2s");
    EXPECT_EQ(qn::toString(-3ns), "-3ns");
    EXPECT_EQ(qn::toString(7us), "7us");
    EXPECT_EQ(qn::toString(90min), "90min");
    EXPECT_EQ(qn::toString(1h), "1h");
    EXPECT_EQ(qn::toString(std::chrono::duration<double>(1.5)), "1.5s");
    EXPECT_EQ(qn::toString(std::chrono::duration<double, std::milli>(0.25)), "0.25ms");
    // A period without a unit of its own is written in seconds.
    EXPECT_EQ(qn::toString(std::chrono::duration<int, std::ratio<1, 4>>(3)), "0.75s");
    EXPECT_EQ(qn::toString(std::chrono::duration<long, std::ratio<86400>>(1)), "86400s");
}

TEST(Utility, DurationsAreReadInAnyUnitThatGivesWholeTicks) {
    using namespace std::chrono;
    EXPECT_EQ(qn::fromString<milliseconds>("250ms"), milliseconds(250));
    EXPECT_EQ(qn::fromString<milliseconds>("2s"), milliseconds(2000));
    EXPECT_EQ(qn::fromString<milliseconds>("1.5min"), milliseconds(90000));
    EXPECT_EQ(qn::fromString<milliseconds>("-0.5s"), milliseconds(-500));
    EXPECT_EQ(qn::fromString<microseconds>("0.001s"), microseconds(1000));
    EXPECT_EQ(qn::fromString<nanoseconds>("1e3us"), nanoseconds(1000000));
    EXPECT_EQ(qn::fromString<seconds>("2h"), seconds(7200));
    EXPECT_EQ(qn::fromString<minutes>("120s"), minutes(2));
    EXPECT_EQ(qn::fromString<nanoseconds>("9223372036854775807ns"), nanoseconds::max());
    EXPECT_EQ(qn::fromString<milliseconds>("-107446744075517min"),
              milliseconds(-6446804644531020000));
    EXPECT_DOUBLE_EQ(qn::fromString<duration<double>>("250ms").count(), 0.25);
    EXPECT_DOUBLE_EQ((qn::fromString<duration<float, std::milli>>("1.5s").count()), 1500.0f);
    EXPECT_EQ((qn::fromString<duration<int, std::ratio<1, 4>>>("0.75s").count()), 3);
    // Whole counts are exact at every size, fractions that cancel included.
    EXPECT_EQ(qn::fromString<nanoseconds>("-9223372036854775808ns"), nanoseconds::min());
    EXPECT_EQ(qn::fromString<nanoseconds>("9223372036.854775807s"), nanoseconds::max());
    EXPECT_EQ(qn::fromString<milliseconds>("1000000000.5000e3ms"), milliseconds(1000000000500));
    EXPECT_EQ(qn::fromString<nanoseconds>("0.000000001s"), nanoseconds(1));
    EXPECT_EQ(qn::fromString<nanoseconds>("2562047.788015215h"), nanoseconds(9223372036854774000));
    EXPECT_EQ((qn::fromString<duration<unsigned long long, std::milli>>("18446744073709551615ms")
                   .count()),
              18446744073709551615ull);
    EXPECT_EQ(qn::fromString<seconds>("-0.0e-5h"), seconds(0));
    // What is written reads back.
    // A count in the duration's own unit is taken digit for digit, however large.
    for (const milliseconds d : {milliseconds(0), milliseconds(-1), milliseconds::max(),
                                 milliseconds(-6446804644531020000)}) {
        EXPECT_EQ(qn::fromString<milliseconds>(qn::toString(d)), d) << qn::toString(d);
    }
}

TEST(Utility, DurationTextsWithoutAUsableUnitOrCountAreRefused) {
    using namespace std::chrono;
    struct Case {
        const char* expected;
        void (*convert)();
    };
    const Case cases[] = {
        {"cannot convert \"250\" to a duration: a number needs its unit; the units read are ns, "
         "us, ms, s, min and h",
         [] { qn::fromString<milliseconds>("250"); }},
        {"cannot convert \"\" to a duration: empty text", [] { qn::fromString<milliseconds>(""); }},
        {"cannot convert \"250 ms\" to a duration: the unit follows the number without a blank: "
         "\"250ms\"",
         [] { qn::fromString<milliseconds>("250 ms"); }},
        {"cannot convert \"5sec\" to a duration: unknown unit \"sec\"; the units read are ns, us, "
         "ms, s, min and h",
         [] { qn::fromString<seconds>("5sec"); }},
        {"cannot convert \"3d\" to a duration: unknown unit \"d\"; the units read are ns, us, ms, "
         "s, min and h",
         [] { qn::fromString<seconds>("3d"); }},
        {"cannot convert \"5 parsecs\" to a duration: unknown unit \"parsecs\"; the units read are "
         "ns, us, ms, s, min and h",
         [] { qn::fromString<seconds>("5 parsecs"); }},
        {"cannot convert \"1.5.3s\" to a duration: not a number with a unit; the units read are "
         "ns, "
         "us, ms, s, min and h",
         [] { qn::fromString<seconds>("1.5.3s"); }},
        {"cannot convert \"ms\" to a duration: not a number with a unit; the units read are ns, "
         "us, ms, s, min and h",
         [] { qn::fromString<milliseconds>("ms"); }},
        {"cannot convert \"infs\" to a duration: not a number with a unit; the units read are ns, "
         "us, ms, s, min and h",
         [] { qn::fromString<duration<double>>("infs"); }},
        {"cannot convert \"1.5ms\" to a duration: not a whole number of milliseconds",
         [] { qn::fromString<milliseconds>("1.5ms"); }},
        {"cannot convert \"1.1s\" to a duration: not a whole number of ticks of 1/3 s",
         [] { qn::fromString<duration<int, std::ratio<1, 3>>>("1.1s"); }},
        {"cannot convert \"9223372036854775808ns\" to a duration: out of range",
         [] { qn::fromString<nanoseconds>("9223372036854775808ns"); }},
        // Fractions of a tick at counts where a binary fraction has no room for them.
        {"cannot convert \"1000000000.5ms\" to a duration: not a whole number of milliseconds",
         [] { qn::fromString<milliseconds>("1000000000.5ms"); }},
        {"cannot convert \"123456789012.25ns\" to a duration: not a whole number of nanoseconds",
         [] { qn::fromString<nanoseconds>("123456789012.25ns"); }},
        {"cannot convert \"9223372036854775808ns\" to a duration: not a whole number of "
         "milliseconds",
         [] { qn::fromString<milliseconds>("9223372036854775808ns"); }},
        {"cannot convert \"1.0000000000000000000001s\" to a duration: not a whole number of "
         "nanoseconds",
         [] { qn::fromString<nanoseconds>("1.0000000000000000000001s"); }},
        {"cannot convert \"1e-99999s\" to a duration: not a whole number of nanoseconds",
         [] { qn::fromString<nanoseconds>("1e-99999s"); }},
        {"cannot convert \"18446744073709551616ms\" to a duration: out of range",
         [] {
             qn::fromString<duration<unsigned long long, std::milli>>("18446744073709551616ms");
         }},
        {"cannot convert \"-9223372036854775809ns\" to a duration: out of range",
         [] { qn::fromString<nanoseconds>("-9223372036854775809ns"); }},
        {"cannot convert \"1e99999h\" to a duration: out of range",
         [] { qn::fromString<nanoseconds>("1e99999h"); }},
        {"cannot convert \"1e999s\" to a duration: out of range",
         [] { qn::fromString<duration<double>>("1e999s"); }},
        {"cannot convert \"-1ms\" to a duration: out of range",
         [] { qn::fromString<duration<unsigned, std::milli>>("-1ms"); }},
        {"cannot convert \"1e300h\" to a duration: out of range",
         [] { qn::fromString<duration<float>>("1e300h"); }},
    };
    for (const auto& c : cases) {
        try {
            c.convert();
            ADD_FAILURE() << "expected std::invalid_argument: " << c.expected;
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), c.expected);
        }
    }
}

} // namespace
