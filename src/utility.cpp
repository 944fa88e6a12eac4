#include <qn/utility.hpp>

#include <climits>
#include <iomanip>
#include <sstream>
#include <stdexcept>

namespace qn {

template <>
std::string toString<std::string>(const std::string& value) {
    return value;
}

template <>
std::string fromString<std::string>(const std::string& text) {
    return text;
}

std::string numToStr(int value, unsigned long width) {
    // A width beyond int would wrap to a negative or absurd field width; refuse it instead.
    if (width > static_cast<unsigned long>(INT_MAX)) {
        throw std::invalid_argument("numToStr: width " + std::to_string(width) +
                                    " does not fit in an int");
    }
    std::ostringstream stream;
    stream << std::setfill('0') << std::setw(static_cast<int>(width)) << value;
    return stream.str();
}

} // namespace qn
