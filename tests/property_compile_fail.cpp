// Property types that must not compile; tests/CMakeLists.txt compiles each case alone and
// expects the diagnostic that names the type and says how to give it a text conversion.
#include <qn/property.hpp>

#include <chrono>
#include <string>

struct NoText {
    int x = 0;
    bool operator==(const NoText& other) const { return x == other.x; }
};

enum class Mode { Fast, Slow };

#if QN_CASE == 0 // what compiles: a converted type, a duration, an enumeration by its names
struct WithText {
    bool operator==(const WithText&) const { return true; }
};
template <>
struct qn::TextConversion<WithText> {
    static std::string toString(const WithText&) { return "w"; }
    static WithText fromString(const std::string&) { return {}; }
};
WithText w;
std::chrono::milliseconds period;
Mode mode = Mode::Fast;
auto a = qn::bindProperty(w);
auto b = qn::bindProperty(period);
auto c = qn::bindEnumProperty(mode, {{Mode::Fast, "fast"}, {Mode::Slow, "slow"}});
#elif QN_CASE == 1 // a bound variable of a type without a conversion
NoText variable;
auto property = qn::bindProperty(variable);
#elif QN_CASE == 2 // the same through getter and setter
auto property = qn::makeProperty<NoText>([] { return NoText{}; }, [](const NoText&) {});
#elif QN_CASE == 3 // the conversion itself
std::string text = qn::toString(NoText{});
#elif QN_CASE == 4 // an enumeration given to bindProperty
Mode mode = Mode::Fast;
auto property = qn::bindProperty(mode);
#endif
