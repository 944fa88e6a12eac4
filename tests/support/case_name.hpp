// Readable names for the cases of a parameterised test. A case described in words ("a key given
// twice") is named by them in upper camel case ("AKeyGivenTwice"), the only form GoogleTest takes
// in a test name, and printed by its description instead of its object bytes:
//
//     void PrintTo(const Case& c, std::ostream* os) { *os << c.what; }
//     INSTANTIATE_TEST_SUITE_P(Cases, Suite, ::testing::ValuesIn(cases), qn::test::NamedByWhat{});
#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <string>

namespace qn::test {

inline std::string caseName(const std::string& description) {
    std::string name;
    bool wordStart = true;
    for (const char c : description) {
        const auto u = static_cast<unsigned char>(c);
        if (c == '\'') { // "a property's name": one word
            continue;
        }
        if (std::isalnum(u) == 0) {
            wordStart = true;
            continue;
        }
        name += wordStart ? static_cast<char>(std::toupper(u)) : c;
        wordStart = false;
    }
    return name;
}

// The name generator for cases whose member `what` describes them.
struct NamedByWhat {
    template <class Case>
    std::string operator()(const ::testing::TestParamInfo<Case>& info) const {
        return caseName(info.param.what);
    }
};

} // namespace qn::test
