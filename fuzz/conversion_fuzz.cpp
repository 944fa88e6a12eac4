// Fuzzes the text conversion of every value type.
//
// The input is given as text to a value of every type (durations included). A text that is refused
// must throw std::invalid_argument quoting it and leave the datum alone; a text that is accepted
// must give a getAsString that reads back to the same datum and to the same text. The leading bytes
// of the input are also taken as a datum of every type, whose text must read back to it.
#include "fuzz_support.hpp"

#include <qn/property.hpp>
#include <qn/utility.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <map>
#include <stdexcept>
#include <string>
#include <type_traits>

namespace {

using qn::fuzz::fail;

template <typename T>
bool same(const T& a, const T& b) {
    if constexpr (std::is_floating_point_v<T>) {
        if (std::isnan(a) || std::isnan(b)) {
            return std::isnan(a) && std::isnan(b);
        }
        return std::memcmp(&a, &b, sizeof(T)) == 0; // tells 0 from -0
    } else {
        return a == b;
    }
}

// A datum that no accepted text is likely to give, so a refused text that still wrote is seen.
template <typename T>
T sentinel() {
    if constexpr (std::is_same_v<T, bool>) {
        return true;
    } else if constexpr (std::is_same_v<T, std::string>) {
        return "\x01sentinel";
    } else {
        return static_cast<T>(97);
    }
}

template <typename T>
void checkText(const std::string& text, const char* type) {
    T datum = sentinel<T>();
    qn::Value<T> value([&datum] { return datum; }, [&datum](const T& v) { datum = v; });
    try {
        value.setFromString(text);
    } catch (const std::invalid_argument& e) {
        // what() ends at the first NUL byte of the quoted text.
        const std::string quoted = text.substr(0, text.find('\0'));
        const std::string expected =
            "cannot convert \"" + quoted + (quoted.size() < text.size() ? "" : "\" to ");
        if (std::string(e.what()).rfind(expected, 0) != 0) {
            fail(std::string(type) + ": refusal does not quote the text: " + e.what());
        }
        if (!same(datum, sentinel<T>())) {
            fail(std::string(type) + ": refused text \"" + text + "\" changed the datum");
        }
        return;
    }
    const T accepted = datum;
    const std::string written = value.getAsString();
    T again = sentinel<T>();
    qn::Value<T> other([&again] { return again; }, [&again](const T& v) { again = v; });
    other.setFromString(written); // a text the library wrote must read back
    if (!same(again, accepted)) {
        fail(std::string(type) + ": \"" + text + "\" gave \"" + written +
             "\", which reads back to another value");
    }
    if (other.getAsString() != written) {
        fail(std::string(type) + ": \"" + written + "\" is not written the same way twice");
    }
}

template <typename T>
void checkDatum(const uint8_t* data, size_t size, const char* type) {
    T datum{};
    if constexpr (std::is_same_v<T, bool>) {
        datum = size > 0 && (data[0] & 1);
    } else if constexpr (std::is_same_v<T, std::string>) {
        datum.assign(reinterpret_cast<const char*>(data), size);
    } else {
        std::memcpy(&datum, data, std::min(size, sizeof(T)));
    }
    const std::string text = qn::toString<T>(datum);
    if (!same(qn::fromString<T>(text), datum)) {
        fail(std::string(type) + ": toString gave \"" + text + "\", which does not read back");
    }
}

void checkEnum(const std::string& text) {
    const std::map<int, std::string> choices = {{0, "off"}, {1, "on"}, {2, "auto"}, {5, "on"}};
    int datum = 2;
    qn::EnumValue value([&datum] { return datum; }, [&datum](const int& v) { datum = v; }, choices);
    value.setFromString(text);
    int expected = 2;
    for (const auto& [key, name] : choices) {
        if (name == text) {
            expected = key;
            break;
        }
    }
    if (datum != expected) {
        fail("enum: \"" + text + "\" selected " + std::to_string(datum));
    }
    if (value.getAsString() != choices.at(expected)) {
        fail("enum: the name of " + std::to_string(datum) + " is not given back");
    }
}

} // namespace

#define QN_CHECK_TYPE(T)                                                                           \
    checkText<T>(text, #T);                                                                        \
    checkDatum<T>(data, size, #T)

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    QN_CHECK_TYPE(bool);
    QN_CHECK_TYPE(char);
    QN_CHECK_TYPE(signed char);
    QN_CHECK_TYPE(unsigned char);
    QN_CHECK_TYPE(short);
    QN_CHECK_TYPE(unsigned short);
    QN_CHECK_TYPE(int);
    QN_CHECK_TYPE(unsigned int);
    QN_CHECK_TYPE(long);
    QN_CHECK_TYPE(unsigned long);
    QN_CHECK_TYPE(long long);
    QN_CHECK_TYPE(unsigned long long);
    QN_CHECK_TYPE(float);
    QN_CHECK_TYPE(double);
    QN_CHECK_TYPE(std::string);
    // Durations as text only: "<number><unit>", whole ticks for an integer count.
    checkText<std::chrono::milliseconds>(text, "milliseconds");
    checkText<std::chrono::nanoseconds>(text, "nanoseconds");
    checkText<std::chrono::duration<double>>(text, "duration<double>");
    checkText<std::chrono::duration<unsigned, std::ratio<1, 3>>>(text, "thirds of a second");
    checkEnum(text);
    return 0;
}
