// Fuzzes the reading of message fields.
//
// The input is read as a message holding every kind of field. Data that does not fit must be
// refused with std::runtime_error, leaving the message as it was; data that is accepted must
// write back to exactly the bytes it was read from (up to where the reading stopped).
#include "fuzz_support.hpp"

#include <qn/serialization.hpp>
#include <qn/typed.hpp>

#include <array>
#include <cstdint>
#include <cstring>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using qn::fuzz::fail;

struct Corner {
    template <class Fields>
    void fields(Fields& f) {
        f(x, y, tag);
    }
    double x = 0;
    double y = 0;
    bool tag = false;
};

struct Sample : qn::Message<Sample> {
    static constexpr const char* typeName = "fuzz::Sample";
    template <class Fields>
    void fields(Fields& f) {
        f(flag, small, count, stamp, ratio, name, values, names, triple, rotation, pixels, corners);
    }
    bool flag = false;
    std::int8_t small = 0;
    std::uint16_t count = 0;
    std::int64_t stamp = 0;
    float ratio = 0;
    std::string name = "untouched";
    std::vector<double> values;
    std::vector<std::string> names;
    std::array<std::int32_t, 3> triple{};
    qn::types::Mat<double, 3, 3> rotation{};
    qn::PoolBuffer pixels;
    std::vector<Corner> corners;
};

std::string written(const Sample& sample) {
    std::ostringstream out;
    sample.serialize(out);
    return out.str();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    std::istringstream in(input);
    Sample sample;
    try {
        sample.deserialize(in);
    } catch (const std::runtime_error&) {
        if (sample.name != "untouched" || !sample.values.empty()) {
            fail("a refused input changed the message");
        }
        return 0;
    }
    const std::streamoff at = in.tellg();
    const std::size_t consumed = at < 0 ? size : static_cast<std::size_t>(at);
    // Floating-point bits go through unchanged, NaN payloads included.
    if (written(sample) != input.substr(0, consumed)) {
        fail("an accepted input does not write back to its own bytes");
    }
    return 0;
}
