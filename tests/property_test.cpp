/*
 * Checks how a value reads, compares, converts and writes the datum behind it, how a property adds
 * texts and signals to that value, and how constraints refuse input. Text given to a property is
 * converted, held against its constraint and compared with the current datum before the setter
 * runs; a read-only property refuses it even before the conversion. Setting a datum emits no
 * signal by itself, since that is left to the notify calls. Bound properties refer to the
 * variables of a test rather than to copies, so those variables must live as long as the property
 * is used.
 */
#include <qn/property.hpp>

#include "expect_throw.hpp"
#include "propertylink.hpp"

#include <qn/node.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// A datum with a setter that records its calls, and counters on both signals.
template <typename T>
struct Recorded {
    // The body runs after value is built, so its signals exist when the counters are connected.
    // The slots capture this, so the object has to stay where it was made.
    explicit Recorded(T initial) : datum(initial) {
        aboutConnection = value.onValueAboutToChange([this] { ++aboutToChange; });
        changedConnection = value.onValueChanged([this] { ++changed; });
    }
    T datum;
    std::vector<T> setterCalls;
    int aboutToChange = 0;
    int changed = 0;
    // The getter returns datum afresh on each call, and the setter logs before it assigns, so
    // setterCalls tells a skipped set from one that wrote the same number.
    qn::Value<T> value{[this] { return datum; },
                       [this](const T& v) {
                           setterCalls.push_back(v);
                           datum = v;
                       }};
    // Declared after value, the scoped connections are destroyed first and disconnect while its
    // signals still exist.
    sigslot::scoped_connection aboutConnection;
    sigslot::scoped_connection changedConnection;
};

// With the datum at 3, set(3) stops at the comparison and set(4) makes the one setter call. Both
// counters stay at 0 until the notify calls, then reach 1 and 2, so whoever sets a value must also
// announce it.
TEST(Value, SetCallsTheSetterOnlyForAnotherValueAndEmitsNothing) {
    Recorded<int> r(3);
    r.value.set(3);
    EXPECT_TRUE(r.setterCalls.empty());
    r.value.set(4);
    EXPECT_EQ(r.setterCalls, std::vector<int>{4});
    EXPECT_EQ(r.value.get(), 4);
    EXPECT_EQ(r.aboutToChange, 0);
    EXPECT_EQ(r.changed, 0);
    r.value.notifyAboutToChange();
    r.value.notifyChanged();
    r.value.notifyChanged();
    EXPECT_EQ(r.aboutToChange, 1);
    EXPECT_EQ(r.changed, 2);
}

TEST(Value, SetComparesWithTheDatumAtTheMomentOfTheCall) {
    Recorded<int> r(1);
    r.value.set(2);
    r.datum = 1; // changed behind the value's back: no copy of the last value is kept
    // The comparison is against the getter's 1, not the 2 set earlier, so the setter runs a second
    // time with 2.
    r.value.set(2);
    EXPECT_EQ(r.setterCalls, (std::vector<int>{2, 2}));
}

TEST(Value, MissingFunctionsThrowBadFunctionCall) {
    // set() needs the getter for its comparison, so it throws here although a setter is present.
    qn::Value<int> noGetter(nullptr, [](const int&) {});
    EXPECT_THROW(noGetter.get(), std::bad_function_call);
    EXPECT_THROW(noGetter.set(1), std::bad_function_call);
    EXPECT_THROW(noGetter.getAsString(), std::bad_function_call);

    qn::Value<int> noSetter([] { return 5; }, nullptr);
    // Setting 5 over 5 ends at the comparison and never reaches the missing setter; 6 differs and
    // does. The text form takes the same path after its conversion.
    EXPECT_NO_THROW(noSetter.set(5));
    EXPECT_THROW(noSetter.set(6), std::bad_function_call);
    EXPECT_NO_THROW(noSetter.setFromString("5"));
    EXPECT_THROW(noSetter.setFromString("6"), std::bad_function_call);
}

TEST(Value, TextFormGoesThroughTheConversions) {
    Recorded<int> i(-7);
    EXPECT_EQ(i.value.getAsString(), "-7");
    i.value.setFromString("12");
    EXPECT_EQ(i.datum, 12);

    Recorded<double> d(0.1);
    // The text of a double is short and readable: 0.1 gives "0.1", not the long decimal expansion
    // of its binary value.
    EXPECT_EQ(d.value.getAsString(), "0.1");
    d.value.setFromString("2.5e-3");
    EXPECT_EQ(d.datum, 2.5e-3);

    Recorded<bool> b(false);
    EXPECT_EQ(b.value.getAsString(), "false");
    b.value.setFromString("1");
    EXPECT_TRUE(b.datum);

    Recorded<std::string> s("a b");
    EXPECT_EQ(s.value.getAsString(), "a b");
    // Text for a string is taken as it is, with the blanks at both ends kept, unlike numbers,
    // where a trailing blank is an error.
    s.value.setFromString("  c  ");
    EXPECT_EQ(s.datum, "  c  ");
}

TEST(Value, BadTextLeavesTheDatumAndNamesTextAndType) {
    Recorded<double> d(1.5);
    EXPECT_THROW_MSG(d.value.setFromString("abc"), std::invalid_argument,
                     "cannot convert \"abc\" to double: not a number");
    Recorded<unsigned short> u(9);
    // 70000 is beyond the 65535 an unsigned short holds, and must be refused rather than wrapped
    // round to 4464.
    EXPECT_THROW(u.value.setFromString("70000"), std::invalid_argument);
    EXPECT_THROW(u.value.setFromString("9 "), std::invalid_argument);
    EXPECT_EQ(d.datum, 1.5);
    EXPECT_EQ(u.datum, 9);
    // The empty call lists show that the conversion fails before the setter is reached, which is
    // why the datum needs no restoring.
    EXPECT_TRUE(d.setterCalls.empty());
    EXPECT_TRUE(u.setterCalls.empty());
}

// The choices map is moved into value, whose functions work on datum. With the default initial of
// 0, a map without the key 0 starts the datum outside its choices.
struct Enum {
    explicit Enum(std::map<int, std::string> choices, int initial = 0)
        : datum(initial), value([this] { return datum; },
                                [this](const int& v) {
                                    setterCalls.push_back(v);
                                    datum = v;
                                },
                                std::move(choices)) {}
    int datum;
    std::vector<int> setterCalls;
    qn::EnumValue value;
};

TEST(EnumValue, SetFromStringTakesOnlyAnExactName) {
    Enum e({{0, "off"}, {1, "on"}});
    EXPECT_EQ(e.value.getAsString(), "off");
    // An unknown name is dropped without an exception, unlike bad text for a number. "1" is
    // dropped too, although 1 is the value behind "on": only names count, and their case and
    // blanks matter.
    for (const char* ignored : {"On", "on ", "", "1", "ON"}) {
        e.value.setFromString(ignored);
        EXPECT_TRUE(e.setterCalls.empty()) << '"' << ignored << '"';
    }
    e.value.setFromString("on");
    EXPECT_EQ(e.setterCalls, std::vector<int>{1});
    EXPECT_EQ(e.value.getAsString(), "on");
    e.value.setFromString("on"); // same value: the setter is not called again
    EXPECT_EQ(e.setterCalls.size(), 1u);
}

// Both 1 and 2 are called "a". The map is ordered by key, not by the order of the initializer, and
// the smallest match wins. The datum starts at 0 so that choosing 1 is a change and the setter
// runs.
TEST(EnumValue, SharedNamesSelectTheSmallestValue) {
    Enum e({{2, "a"}, {1, "a"}}, 0);
    e.value.setFromString("a");
    EXPECT_EQ(e.setterCalls, std::vector<int>{1});
}

// Reading looks the datum up in the choices and throws when it is missing, while writing an
// unknown name does nothing. So 7 with the choices 0 and 1 has no text, and the failed read leaves
// it at 7.
TEST(EnumValue, DatumOutsideTheChoicesThrowsMapAt) {
    Enum empty({});
    empty.value.setFromString("anything");
    EXPECT_TRUE(empty.setterCalls.empty());
    EXPECT_THROW(empty.value.getAsString(), std::out_of_range);

    Enum e({{0, "off"}, {1, "on"}}, 7);
    // The expected message is the standard library's own wording for a missing key, so it depends
    // on which implementation is linked.
    EXPECT_THROW_MSG(e.value.getAsString(), std::out_of_range, "map::at");
    EXPECT_EQ(e.datum, 7);
}

// The name is looked up before the getter is used: "unknown" ends there quietly, while "off" is
// found and needs the getter for the comparison with the current datum.
TEST(EnumValue, MissingGetterThrowsOnlyWhereItIsUsed) {
    qn::EnumValue e(nullptr, [](const int&) {}, {{0, "off"}});
    EXPECT_THROW(e.getAsString(), std::bad_function_call);
    EXPECT_NO_THROW(e.setFromString("unknown"));
    EXPECT_THROW(e.setFromString("off"), std::bad_function_call);
}

TEST(Property, FreshPropertyHasKindPropertyAndNoOwner) {
    int gain = 0;
    const auto property = qn::bindProperty(gain);
    EXPECT_EQ(property->objectType(), qn::Object::Type::Property);
    EXPECT_EQ(property->name(), "");
    EXPECT_EQ(property->parent(), nullptr);
    EXPECT_EQ(property->objectPath(), "");
}

TEST(Property, BoundPropertyReadsAndWritesTheVariable) {
    double gain = 1.25;
    const auto property = qn::bindProperty(gain, "sensor gain");
    EXPECT_EQ(property->description(), "sensor gain");
    EXPECT_EQ(property->displayName(), "");
    EXPECT_EQ(property->value().getAsString(), "1.25");
    property->value().setFromString("2");
    EXPECT_EQ(gain, 2.0);
    // The base class offers only the text form. Typed access goes through this cast, which by
    // reference throws std::bad_cast if the property holds another type.
    auto& typed = dynamic_cast<qn::Value<double>&>(property->value());
    typed.set(3.5);
    EXPECT_EQ(gain, 3.5);
    // Writing the variable directly is seen by the next get(), because the property refers to gain
    // and stores no copy.
    gain = 4;
    EXPECT_EQ(typed.get(), 4.0);
    property->setDescription("analog gain");
    property->setDisplayName("Gain");
    EXPECT_EQ(property->description(), "analog gain");
    EXPECT_EQ(property->displayName(), "Gain");
    // The const and the non-const accessor must return the same value object, not merely equal
    // ones.
    EXPECT_EQ(&property->value(), &static_cast<const qn::PropertyBase&>(*property).value());
}

TEST(Property, EnumAndFunctionPropertiesReachTheirDatum) {
    int mode = 1;
    const auto enumProperty = qn::bindEnumProperty(mode, {{0, "auto"}, {1, "manual"}}, "mode");
    EXPECT_EQ(enumProperty->value().getAsString(), "manual");
    enumProperty->value().setFromString("auto");
    EXPECT_EQ(mode, 0);
    // The unknown name leaves the 0 that "auto" has just set, without an exception.
    enumProperty->value().setFromString("bogus");
    EXPECT_EQ(mode, 0);
    EXPECT_EQ(dynamic_cast<qn::EnumValue&>(enumProperty->value()).choices().size(), 2u);

    std::string stored = "x";
    // The functions capture stored by reference, so the property must not be used after that
    // string is gone.
    const auto made = qn::makeProperty<std::string>([&] { return stored; },
                                                    [&](const std::string& v) { stored = v; });
    made->value().setFromString("y z");
    EXPECT_EQ(stored, "y z");
}

// The underlying types differ from int on purpose: choices are kept with int keys, so narrower and
// wider enumerations both have to be converted and their values checked for fit.
enum class Codec : unsigned char { Raw = 1, Jpeg = 2, Png = 40 };
enum Plain : long { Low = -5, High = 5 };
enum class Wide : long long { Small = 1, Huge = 1LL << 40 };

TEST(Property, AnyEnumerationTypeBindsByItsNames) {
    Codec codec = Codec::Jpeg;
    const auto scoped = qn::bindEnumProperty(
        codec, {{Codec::Raw, "raw"}, {Codec::Jpeg, "jpeg"}, {Codec::Png, "png"}}, "codec");
    EXPECT_EQ(scoped->description(), "codec");
    EXPECT_EQ(scoped->value().getAsString(), "jpeg");
    scoped->value().setFromString("png");
    EXPECT_EQ(codec, Codec::Png);
    scoped->value().setFromString("PNG");
    EXPECT_EQ(codec, Codec::Png);
    // The choices come back with plain int keys, since the property converts the enumerators when
    // it is bound.
    EXPECT_EQ(dynamic_cast<qn::EnumValue&>(scoped->value()).choices(),
              (std::map<int, std::string>{{1, "raw"}, {2, "jpeg"}, {40, "png"}}));
    // The cast is valid because the underlying type is fixed, yet 9 has no name, so reading throws
    // as it does for a plain EnumValue.
    codec = static_cast<Codec>(9);
    EXPECT_THROW_MSG(scoped->value().getAsString(), std::out_of_range, "map::at");

    Plain plain = High;
    const auto unscoped = qn::bindEnumProperty(plain, {{Low, "low"}, {High, "high"}});
    unscoped->value().setFromString("low");
    EXPECT_EQ(plain, Low);

    Wide wide = Wide::Small;
    // 1LL << 40 is 1099511627776, far above the largest int. The binding itself fails and names
    // the choice, so no property with a truncated key comes into being.
    EXPECT_THROW_MSG(qn::bindEnumProperty(wide, {{Wide::Small, "small"}, {Wide::Huge, "huge"}}),
                     std::invalid_argument,
                     "enumeration choice \"huge\": value 1099511627776 does not fit in an int");
}

// The equality operator is needed because set() compares the new value with the current one before
// it calls the setter.
struct Speed {
    double metresPerSecond = 0;
    bool operator==(const Speed& other) const { return metresPerSecond == other.metresPerSecond; }
};

} // namespace

// The documented way to give a type of the program's own its text.
template <>
struct qn::TextConversion<Speed> {
    // The number uses the library's own double conversion, so 2.5 becomes "2.5m/s" and can be read
    // back by fromString.
    static std::string toString(const Speed& s) { return qn::toString(s.metresPerSecond) + "m/s"; }
    static Speed fromString(const std::string& text) {
        // The unit must end the text: in "0.5m/s" it starts at 3, and 3 + 3 is the length 6. In
        // "fast" it is not found, and npos is tested first so that the sum is not taken on it.
        const auto unit = text.rfind("m/s");
        if (unit == std::string::npos || unit + 3 != text.size()) {
            throw std::invalid_argument("cannot convert \"" + text + "\" to a speed: no m/s");
        }
        return {qn::fromString<double>(text.substr(0, unit))};
    }
};

// Named for people beside its conversion.
template <>
struct qn::ValueTypeName<Speed> {
    static std::string name() { return "speed"; }
};

namespace {

// The specializations stand above this test and outside the unnamed namespace, because a
// specialization must be declared before its first use and in a namespace that encloses the
// template.
TEST(Property, AProgramTypeWithItsConversionIsBindable) {
    Speed limit{2.5};
    const auto property = qn::bindProperty(limit, "speed limit");
    EXPECT_EQ(property->value().getAsString(), "2.5m/s");
    property->value().setFromString("0.5m/s");
    EXPECT_EQ(limit, Speed{0.5});
    EXPECT_THROW_MSG(property->value().setFromString("fast"), std::invalid_argument,
                     "cannot convert \"fast\" to a speed: no m/s");
    EXPECT_EQ(limit, Speed{0.5});
}

// The type names the description and the help show: the library's own words for text, durations
// and enumerations, the C++ spelling for the rest, and a name of the user's own beside their type.
TEST(Value, TypeNamesForPeople) {
    int i = 0;
    unsigned long u = 0;
    double d = 0;
    bool b = false;
    std::string text;
    int e = 0;
    struct Case {
        std::unique_ptr<qn::PropertyBase> property;
        const char* name;
    };
    // The properties refer to the locals declared above, which outlive this array because they
    // were declared before it.
    Case cases[] = {
        {qn::bindProperty(i), "int"},       {qn::bindProperty(u), "unsigned long"},
        {qn::bindProperty(d), "double"},    {qn::bindProperty(b), "bool"},
        {qn::bindProperty(text), "string"}, {qn::bindEnumProperty(e, {{0, "zero"}}), "enum"}};
    for (const Case& c : cases) {
        EXPECT_EQ(c.property->value().typeName(), c.name);
    }
    std::chrono::milliseconds period{250};
    Speed speed;
    EXPECT_EQ(qn::bindProperty(period)->value().typeName(), "duration");
    EXPECT_EQ(qn::bindProperty(speed)->value().typeName(), "speed");
    // This is the compiler's full spelling, with the default allocator and the blank between the
    // closing brackets, so another toolchain may write it differently.
    EXPECT_EQ(qn::ValueTypeName<std::vector<int>>::name(),
              "std::vector<int, std::allocator<int> >");

    // Overrides the other functions but leaves out typeName(), so the call below reaches the base
    // class, whose answer is an empty name.
    struct Untyped : qn::ValueBase {
        std::string getAsString() const override { return {}; }
        void setFromString(const std::string&) override {}
        sigslot::connection onValueAboutToChange(const std::function<void()>&) override {
            return {};
        }
        void notifyAboutToChange() override {}
        sigslot::connection onValueChanged(const std::function<void()>&) override { return {}; }
        void notifyChanged() override {}
    };
    EXPECT_EQ(Untyped().typeName(), "");
}

// The property's notify calls and those of its value fire the same signals: changed reaches 2 from
// one call through each.
TEST(Property, NotificationsAreTheValuesSignals) {
    int gain = 0;
    const auto property = qn::bindProperty(gain);
    int about = 0, changed = 0;
    sigslot::scoped_connection a = property->onValueAboutToChange([&] { ++about; });
    sigslot::scoped_connection c = property->onValueChanged([&] { ++changed; });
    property->notifyAboutToChange();
    property->value().notifyChanged();
    property->notifyChanged();
    EXPECT_EQ(about, 1);
    EXPECT_EQ(changed, 2);
}

TEST(Property, NullValueIsRefused) {
    EXPECT_THROW(qn::ValueProperty(nullptr), std::invalid_argument);
}

// A node holding one constrained property of each kind, named as a node names them.
struct Constrained {
    // The ends may be of another type or unit than the datum: an int 0 bounds a double, and 10ms
    // and 2s bound one period. addProperty gives each property the name that later opens its
    // refusal messages.
    Constrained() {
        using namespace std::chrono_literals;
        node.addProperty("rate", qn::bindProperty(rate, "frames per second", qn::range(1, 120)));
        node.addProperty("gain", qn::bindProperty(gain, "gain", qn::atLeast(0)));
        node.addProperty("level", qn::bindProperty(level, "level", qn::atMost(9u)));
        // above and below exclude their end, while atLeast and atMost include it: scale accepts 8
        // but not 0, and ratio accepts 0 but not 1.
        node.addProperty("scale", qn::bindProperty(scale, "scale", qn::above(0.0).atMost(8.0)));
        node.addProperty("ratio", qn::bindProperty(ratio, "ratio", qn::atLeast(0.0).below(1.0)));
        node.addProperty("offset", qn::bindProperty(offset, "offset", qn::below(0)));
        node.addProperty("period", qn::bindProperty(period, "period", qn::range(10ms, 2s)));
        node.addProperty("codec",
                         qn::bindProperty(codec, "codec", qn::oneOf({"h264", "mjpeg", ""})));
        node.addProperty("version", qn::bindProperty(version, "firmware", qn::readOnly()));
        node.addProperty("pair", qn::bindProperty(pair, "paired count",
                                                  qn::satisfies([](int v) { return v % 2 == 0; },
                                                                "an even number")));
        // A setter is supplied, yet readOnly() refuses the value before the setter could be
        // called.
        node.addProperty("frames",
                         qn::makeProperty<unsigned>([this] { return frames; },
                                                    [this](const unsigned& f) { frames = f; },
                                                    "frames seen", qn::readOnly()));
    }
    qn::ValueBase& value(const std::string& name) { return node.property(name)->value(); }

    // Each starting value meets its own constraint, so a test can compare a refused property with
    // a valid state.
    int rate = 30;
    double gain = 1;
    unsigned level = 3;
    double scale = 1;
    double ratio = 0.5;
    int offset = -1;
    std::chrono::milliseconds period{100};
    std::string codec = "h264";
    std::string version = "1.2";
    int pair = 2;
    unsigned frames = 0;
    // Declared last, the node and its properties are destroyed before the variables they refer to.
    qn::NodeBase node;
};

TEST(Constraint, AValueThatBreaksItIsRefusedWhereverItIsSetAndTheDatumKept) {
    struct Case {
        const char* property;
        const char* text;
        const char* expected;
    };
    // NaN gets its own message because it compares false with both ends, and -0 fails "above 0"
    // because it equals 0. Version is refused even with its current text, so the constraint comes
    // before the comparison. "many" is no number, yet frames answers read-only, so that test
    // precedes the conversion. The codec list ends in a comma and a blank because the last allowed
    // text is empty.
    const Case cases[] = {
        {"rate", "0", "rate: 0 is below the minimum 1"},
        {"rate", "121", "rate: 121 is above the maximum 120"},
        {"rate", "-2147483648", "rate: -2147483648 is below the minimum 1"},
        {"gain", "-0.5", "gain: -0.5 is below the minimum 0"},
        {"gain", "nan", "gain: nan is not a number, and the range is at least 0"},
        {"gain", "-inf", "gain: -inf is below the minimum 0"},
        {"level", "10", "level: 10 is above the maximum 9"},
        {"scale", "0", "scale: 0 is not above 0"},
        {"scale", "-0", "scale: -0 is not above 0"},
        {"scale", "8.5", "scale: 8.5 is above the maximum 8"},
        {"ratio", "1", "ratio: 1 is not below 1"},
        {"ratio", "-0.1", "ratio: -0.1 is below the minimum 0"},
        {"offset", "0", "offset: 0 is not below 0"},
        {"period", "5ms", "period: 5ms is below the minimum 10ms"},
        {"period", "2.5s", "period: 2.5s is above the maximum 2s"},
        {"period", "2h", "period: 2h is above the maximum 2s"},
        {"period", "0.001s", "period: 0.001s is below the minimum 10ms"},
        {"codec", "h265", "codec: \"h265\" is not one of: h264, mjpeg, "},
        {"codec", "H264", "codec: \"H264\" is not one of: h264, mjpeg, "},
        {"version", "1.2", "version: \"1.2\" cannot be set: the property is read-only"},
        {"frames", "7", "frames: 7 cannot be set: the property is read-only"},
        {"frames", "many", "frames: many cannot be set: the property is read-only"},
        {"pair", "3", "pair: 3 is not an even number"},
        {"pair", "-1", "pair: -1 is not an even number"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.property) + " = " + c.text);
        // A new object for each case keeps one case from changing what the next starts with.
        Constrained t;
        qn::ValueBase& value = t.value(c.property);
        const std::string before = value.getAsString();
        EXPECT_THROW_MSG(value.setFromString(c.text), std::invalid_argument, c.expected);
        EXPECT_EQ(value.getAsString(), before);
        // The check without setting says the same, without the name.
        EXPECT_EQ(value.checkText(c.text),
                  std::string(c.expected).substr(std::string(c.property).size() + 2));
    }
    Constrained t;
    // The typed set() applies the same constraint as the text form, so it is no way round it. Here
    // too version is refused with a value equal to the current one.
    EXPECT_THROW_MSG(dynamic_cast<qn::Value<int>&>(t.value("rate")).set(500), std::invalid_argument,
                     "rate: 500 is above the maximum 120");
    EXPECT_THROW_MSG(dynamic_cast<qn::Value<std::string>&>(t.value("version")).set("1.2"),
                     std::invalid_argument,
                     "version: \"1.2\" cannot be set: the property is read-only");
    EXPECT_EQ(t.rate, 30);
    EXPECT_EQ(t.version, "1.2");
    EXPECT_EQ(t.pair, 2);
}

TEST(Constraint, ValuesWithinItAreSetAndTheEndsAreIncluded) {
    Constrained t;
    // All pairs go to one object in this order, so the checks after the loop see the last write to
    // each property: rate is set to 1 and then ends at 120. Infinity passes for gain, which has no
    // upper end.
    for (const auto& [property, text] :
         std::vector<std::pair<std::string, std::string>>{{"scale", "1e-300"},
                                                          {"scale", "8"},
                                                          {"ratio", "0"},
                                                          {"ratio", "0.999"},
                                                          {"offset", "-1"},
                                                          {"rate", "1"},
                                                          {"rate", "120"},
                                                          {"gain", "0"},
                                                          {"gain", "inf"},
                                                          {"level", "9"},
                                                          {"period", "10ms"},
                                                          {"period", "2s"},
                                                          {"codec", "mjpeg"},
                                                          {"codec", ""},
                                                          {"pair", "-4"}}) {
        EXPECT_EQ(t.value(property).checkText(text), "") << property << " = " << text;
        EXPECT_NO_THROW(t.value(property).setFromString(text)) << property << " = " << text;
    }
    EXPECT_EQ(t.rate, 120);
    EXPECT_EQ(t.period, std::chrono::seconds(2));
    EXPECT_EQ(t.codec, "");
    EXPECT_EQ(t.pair, -4);
    // The conversion still speaks first for a text that is no value.
    EXPECT_EQ(t.value("rate").checkText("fast"),
              "cannot convert \"fast\" to int: not a decimal integer");
    EXPECT_THROW_MSG(t.value("rate").setFromString("fast"), std::invalid_argument,
                     "cannot convert \"fast\" to int: not a decimal integer");
    // The program itself still changes a read-only datum.
    t.version = "1.3";
    // The constraint guards only the property; reading goes to the variable, so the program's own
    // assignment shows.
    EXPECT_EQ(t.value("version").getAsString(), "1.3");
}

// A duration's refusal once answered in the property's own unit ("7200000ms is above the maximum
// 60000ms" for 2h): it names the value as written and the ends in the units they were written in.
TEST(Constraint, DurationsAreShownInTheUnitsTheyWereWrittenIn) {
    using namespace std::chrono_literals;
    std::chrono::milliseconds interval{1000};
    std::chrono::microseconds timeout{1000};
    qn::NodeBase node;
    node.addProperty("interval",
                     qn::bindProperty(interval, "interval", qn::atLeast(100ms).atMost(1min)));
    node.addProperty("timeout", qn::bindProperty(timeout, "timeout", qn::range(1ms, 2h)));
    qn::ValueBase& i = node.property("interval")->value();
    qn::ValueBase& t = node.property("timeout")->value();
    // Each end keeps its own unit: 1min stays "1min" although the property counts milliseconds.
    EXPECT_EQ(i.constraints()->text(), "100ms to 1min");
    EXPECT_EQ(t.constraints()->text(), "1ms to 2h");
    EXPECT_THROW_MSG(i.setFromString("2h"), std::invalid_argument,
                     "interval: 2h is above the maximum 1min");
    EXPECT_THROW_MSG(t.setFromString("0.5ms"), std::invalid_argument,
                     "timeout: 0.5ms is below the minimum 1ms");
    // 1e3us is 1000 microseconds, that is 1ms, and so below 100ms. The message still quotes the
    // text exactly as it was entered.
    EXPECT_EQ(i.checkText("1e3us"), "1e3us is below the minimum 100ms");
    // Set by the program, the value has no text but its own.
    EXPECT_THROW_MSG(dynamic_cast<qn::Value<std::chrono::milliseconds>&>(i).set(2h),
                     std::invalid_argument, "interval: 7200000ms is above the maximum 1min");
    EXPECT_EQ(interval, 1000ms);
    EXPECT_EQ(timeout, 1000us);
}

TEST(Constraint, IsShownAsTextsAndAbsentWithoutOne) {
    Constrained t;
    struct Case {
        const char* property;
        const char* text;
    };
    // Two included ends read "A to B"; as soon as one is excluded, each end is spelled out, as in
    // "above 0 and at most 8".
    for (const Case& c :
         {Case{"rate", "1 to 120"}, Case{"gain", "at least 0"}, Case{"level", "at most 9"},
          Case{"scale", "above 0 and at most 8"}, Case{"ratio", "at least 0 and below 1"},
          Case{"offset", "below 0"}, Case{"period", "10ms to 2s"},
          Case{"codec", "one of: h264, mjpeg, "}, Case{"version", "read-only"},
          Case{"frames", "read-only"}, Case{"pair", "an even number"}}) {
        const qn::Constraints* constraints = t.value(c.property).constraints();
        ASSERT_NE(constraints, nullptr) << c.property;
        EXPECT_EQ(constraints->text(), c.text) << c.property;
    }
    const qn::Constraints& rate = *t.value("rate").constraints();
    EXPECT_EQ(rate.minimum, "1");
    EXPECT_EQ(rate.maximum, "120");
    EXPECT_EQ(*t.value("gain").constraints()->minimum, "0");
    // An end that was not given is absent rather than empty, so test it before dereferencing it.
    EXPECT_FALSE(t.value("gain").constraints()->maximum);
    EXPECT_FALSE(t.value("gain").constraints()->minimumOpen);
    EXPECT_TRUE(t.value("scale").constraints()->minimumOpen);
    EXPECT_FALSE(t.value("scale").constraints()->maximumOpen);
    EXPECT_EQ(t.value("codec").constraints()->allowed,
              (std::vector<std::string>{"h264", "mjpeg", ""}));
    EXPECT_EQ(t.value("pair").constraints()->requirement, "an even number");
    EXPECT_EQ(t.value("codec").constraints()->requirement, "");
    // The description ends up in the refusal ("3 is not an even number"), so a predicate without
    // one is rejected when it is made.
    EXPECT_THROW_MSG(qn::satisfies([](int) { return true; }, ""), std::invalid_argument,
                     "satisfies: say what the value must be");

    int plain = 0;
    const auto unconstrained = qn::bindProperty(plain);
    // Without a constraint the pointer is null, and callers must test it; checkText still reports
    // what the conversion refuses.
    EXPECT_EQ(unconstrained->value().constraints(), nullptr);
    EXPECT_EQ(unconstrained->value().checkText("x"),
              "cannot convert \"x\" to int: not a decimal integer");
    EXPECT_EQ(unconstrained->value().checkText("5"), "");
    // Before it has a name, a property's refusal is the bare reason.
    const auto unnamed = qn::bindProperty(plain, "", qn::range(1, 2));
    EXPECT_THROW_MSG(unnamed->value().setFromString("3"), std::invalid_argument,
                     "3 is above the maximum 2");
}

// Contradictory ends are caught when the range is built, before a property exists. Whether an end
// fits the datum's type can be told only when it is bound: -1 fails for an unsigned, and 2.5 for
// an int.
TEST(Constraint, EndsThatCannotHoldAreRefusedWhenMade) {
    unsigned count = 0;
    int whole = 0;
    EXPECT_THROW_MSG(qn::range(5, 1), std::invalid_argument,
                     "range: no value is at least 5 and at most 1");
    EXPECT_THROW_MSG(qn::above(1.0).atMost(1.0), std::invalid_argument,
                     "range: no value is above 1 and at most 1");
    EXPECT_THROW_MSG(qn::atLeast(2).below(2), std::invalid_argument,
                     "range: no value is at least 2 and below 2");
    // Both ends are included, so this range holds exactly one value, 3, and is valid.
    EXPECT_NO_THROW(qn::range(3, 3));
    EXPECT_THROW_MSG(qn::bindProperty(count, "", qn::range(-1, 10)), std::invalid_argument,
                     "range: the minimum -1 does not fit in the type");
    EXPECT_THROW_MSG(qn::bindProperty(whole, "", qn::atMost(2.5)), std::invalid_argument,
                     "range: the maximum 2.5 does not fit in the type");
    EXPECT_THROW_MSG(qn::oneOf({}), std::invalid_argument, "oneOf: no allowed texts");
}

TEST(EnumValue, CheckTextNamesTheChoicesForAnUnknownName) {
    int mode = 0;
    const auto property = qn::bindEnumProperty(mode, {{0, "auto"}, {1, "manual"}});
    EXPECT_EQ(property->value().checkText("manual"), "");
    // setFromString would ignore this name without a word, so checkText is the way to learn why
    // nothing changed. The choices are not a constraint, hence the null pointer below.
    EXPECT_EQ(property->value().checkText("Manual"), "\"Manual\" is not one of: auto, manual");
    EXPECT_EQ(property->value().constraints(), nullptr);
}

// The link is given a bare pointer and does not keep the target alive, so the target has to
// outlive it.
TEST(PropertyLink, ForwardsEverythingToItsTarget) {
    int gain = 5;
    const auto target = qn::bindProperty(gain, "gain");
    target->setName("gain");
    auto link = std::make_unique<qn::PropertyLink>(target.get());
    EXPECT_EQ(link->target(), target.get());
    EXPECT_EQ(link->objectType(), qn::Object::Type::Property);
    EXPECT_EQ(link->name(), ""); // only the identity is the link's own
    // Comparing addresses shows that the link hands out the target's own value, so the text set
    // below lands in gain.
    EXPECT_EQ(&link->value(), &target->value());
    EXPECT_EQ(&static_cast<const qn::PropertyBase&>(*link).value(), &target->value());

    link->value().setFromString("8");
    EXPECT_EQ(gain, 8);
    link->setDescription("analog gain");
    link->setDisplayName("Gain");
    EXPECT_EQ(target->description(), "analog gain");
    EXPECT_EQ(target->displayName(), "Gain");
    EXPECT_EQ(link->description(), "analog gain");
    EXPECT_EQ(link->displayName(), "Gain");

    int changed = 0;
    // The slot is connected through the link but hears both sides: one notification from the
    // target and one through the link make 2, and a third from the target follows once the link is
    // gone.
    sigslot::scoped_connection c = link->onValueChanged([&] { ++changed; });
    target->notifyChanged();
    link->notifyChanged();
    EXPECT_EQ(changed, 2);
    link.reset(); // the connection belongs to the target's value and outlives the link
    target->notifyChanged();
    EXPECT_EQ(changed, 3);
    EXPECT_EQ(gain, 8);
}

} // namespace
