#include <qn/property.hpp>

#include "expect_throw.hpp"
#include "propertylink.hpp"

#include <gtest/gtest.h>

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
    explicit Recorded(T initial) : datum(initial) {
        aboutConnection = value.onValueAboutToChange([this] { ++aboutToChange; });
        changedConnection = value.onValueChanged([this] { ++changed; });
    }
    T datum;
    std::vector<T> setterCalls;
    int aboutToChange = 0;
    int changed = 0;
    qn::Value<T> value{[this] { return datum; },
                       [this](const T& v) {
                           setterCalls.push_back(v);
                           datum = v;
                       }};
    sigslot::scoped_connection aboutConnection;
    sigslot::scoped_connection changedConnection;
};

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
    r.value.set(2);
    EXPECT_EQ(r.setterCalls, (std::vector<int>{2, 2}));
}

TEST(Value, MissingFunctionsThrowBadFunctionCall) {
    qn::Value<int> noGetter(nullptr, [](const int&) {});
    EXPECT_THROW(noGetter.get(), std::bad_function_call);
    EXPECT_THROW(noGetter.set(1), std::bad_function_call);
    EXPECT_THROW(noGetter.getAsString(), std::bad_function_call);

    qn::Value<int> noSetter([] { return 5; }, nullptr);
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
    EXPECT_EQ(d.value.getAsString(), "0.1");
    d.value.setFromString("2.5e-3");
    EXPECT_EQ(d.datum, 2.5e-3);

    Recorded<bool> b(false);
    EXPECT_EQ(b.value.getAsString(), "false");
    b.value.setFromString("1");
    EXPECT_TRUE(b.datum);

    Recorded<std::string> s("a b");
    EXPECT_EQ(s.value.getAsString(), "a b");
    s.value.setFromString("  c  ");
    EXPECT_EQ(s.datum, "  c  ");
}

TEST(Value, BadTextLeavesTheDatumAndNamesTextAndType) {
    Recorded<double> d(1.5);
    EXPECT_THROW_MSG(d.value.setFromString("abc"), std::invalid_argument,
                     "cannot convert \"abc\" to double: not a number");
    Recorded<unsigned short> u(9);
    EXPECT_THROW(u.value.setFromString("70000"), std::invalid_argument);
    EXPECT_THROW(u.value.setFromString("9 "), std::invalid_argument);
    EXPECT_EQ(d.datum, 1.5);
    EXPECT_EQ(u.datum, 9);
    EXPECT_TRUE(d.setterCalls.empty());
    EXPECT_TRUE(u.setterCalls.empty());
}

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

TEST(EnumValue, SharedNamesSelectTheSmallestValue) {
    Enum e({{2, "a"}, {1, "a"}}, 0);
    e.value.setFromString("a");
    EXPECT_EQ(e.setterCalls, std::vector<int>{1});
}

TEST(EnumValue, DatumOutsideTheChoicesThrowsMapAt) {
    Enum empty({});
    empty.value.setFromString("anything");
    EXPECT_TRUE(empty.setterCalls.empty());
    EXPECT_THROW(empty.value.getAsString(), std::out_of_range);

    Enum e({{0, "off"}, {1, "on"}}, 7);
    EXPECT_THROW_MSG(e.value.getAsString(), std::out_of_range, "map::at");
    EXPECT_EQ(e.datum, 7);
}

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
    auto& typed = dynamic_cast<qn::Value<double>&>(property->value());
    typed.set(3.5);
    EXPECT_EQ(gain, 3.5);
    gain = 4;
    EXPECT_EQ(typed.get(), 4.0);
    property->setDescription("analog gain");
    property->setDisplayName("Gain");
    EXPECT_EQ(property->description(), "analog gain");
    EXPECT_EQ(property->displayName(), "Gain");
    EXPECT_EQ(&property->value(), &static_cast<const qn::PropertyBase&>(*property).value());
}

TEST(Property, EnumAndFunctionPropertiesReachTheirDatum) {
    int mode = 1;
    const auto enumProperty = qn::bindEnumProperty(mode, {{0, "auto"}, {1, "manual"}}, "mode");
    EXPECT_EQ(enumProperty->value().getAsString(), "manual");
    enumProperty->value().setFromString("auto");
    EXPECT_EQ(mode, 0);
    enumProperty->value().setFromString("bogus");
    EXPECT_EQ(mode, 0);
    EXPECT_EQ(dynamic_cast<qn::EnumValue&>(enumProperty->value()).choices().size(), 2u);

    std::string stored = "x";
    const auto made = qn::makeProperty<std::string>([&] { return stored; },
                                                    [&](const std::string& v) { stored = v; });
    made->value().setFromString("y z");
    EXPECT_EQ(stored, "y z");
}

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

TEST(PropertyLink, ForwardsEverythingToItsTarget) {
    int gain = 5;
    const auto target = qn::bindProperty(gain, "gain");
    target->setName("gain");
    auto link = std::make_unique<qn::PropertyLink>(target.get());
    EXPECT_EQ(link->target(), target.get());
    EXPECT_EQ(link->objectType(), qn::Object::Type::Property);
    EXPECT_EQ(link->name(), ""); // only the identity is the link's own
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
