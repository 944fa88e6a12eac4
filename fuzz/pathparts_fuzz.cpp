// Fuzzes the path-part functions and numToStr.
//
// The whole input is a path: filename, directory, basename and extension must not throw, and the
// stem followed by the extension must give the last element. From the same bytes a value and a
// width are taken for numToStr: the text has at least `width` characters, zeros before the
// number's own text, and that text reads back to the value; a width beyond int is refused.
#include "fuzz_support.hpp"

#include <qn/filesystem.hpp>
#include <qn/utility.hpp>

#include <fuzzer/FuzzedDataProvider.h>

#include <climits>
#include <cstdint>
#include <stdexcept>
#include <string>

namespace {

// Widths up to this are tried for real; larger ones that still fit in an int would only make
// the fuzzer allocate gigabytes of zeros.
constexpr unsigned long kMaxTriedWidth = 4096;

using qn::fuzz::fail;

void checkPathParts(const std::string& path) {
    namespace fs = qn::filesystem;
    const std::string name = fs::filename(path);
    const std::string parent = fs::directory(path);
    const std::string stem = fs::basename(path);
    const std::string extension = fs::extension(path);
    if (stem + extension != name) {
        fail("basename \"" + stem + "\" + extension \"" + extension + "\" is not filename \"" +
             name + "\"");
    }
    if (!extension.empty() && extension[0] != '.') {
        fail("extension \"" + extension + "\" does not begin with a dot");
    }
    if (name.size() > path.size() || parent.size() > path.size()) {
        fail("a part is longer than the path");
    }
    if (path.empty() && !(name.empty() && parent.empty())) {
        fail("the empty path has parts");
    }
}

void checkNumToStr(int value, unsigned long width) {
    if (width > static_cast<unsigned long>(INT_MAX)) {
        try {
            qn::numToStr(value, width);
        } catch (const std::invalid_argument&) {
            return;
        }
        fail("numToStr accepted width " + std::to_string(width));
    }
    const std::string text = qn::numToStr(value, width);
    const std::string digits = std::to_string(value);
    if (text.size() < width || text.size() < digits.size()) {
        fail("numToStr(" + digits + ", " + std::to_string(width) + ") is too short: " + text);
    }
    const std::size_t pad = text.size() - digits.size();
    if (text.compare(pad, std::string::npos, digits) != 0 || text.find_first_not_of('0') < pad) {
        fail("numToStr(" + digits + ", " + std::to_string(width) + ") gave " + text);
    }
    if (qn::fromString<int>(text.substr(pad)) != value) {
        fail("numToStr(" + digits + ") does not read back");
    }
    if (value >= 0 && qn::fromString<int>(text) != value) {
        fail("padded numToStr(" + digits + ") does not read back: " + text);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    checkPathParts(std::string(reinterpret_cast<const char*>(data), size));

    FuzzedDataProvider provider(data, size);
    const int value = provider.ConsumeIntegral<int>();
    const unsigned long width =
        provider.ConsumeBool() ? provider.ConsumeIntegralInRange<unsigned long>(0, kMaxTriedWidth)
                               : provider.ConsumeIntegralInRange<unsigned long>(
                                     static_cast<unsigned long>(INT_MAX) + 1, ULONG_MAX);
    checkNumToStr(value, width);
    return 0;
}
