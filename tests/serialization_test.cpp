// Tests of message fields: the exact bytes written, round trips of every kind of field, layered
// messages, and reads of data that is short, lies about its sizes or fails a check.
#include <qn/messageregistry.hpp>
#include <qn/serialization.hpp>
#include <qn/typed.hpp>

#include "expect_throw.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <sstream>
#include <stdexcept>
#include <streambuf>
#include <string>
#include <vector>

namespace fields {

// Travels as its underlying type: one byte, called uint8 in the layout.
enum class Mode : std::uint8_t { Off = 0, Fast = 7 };

// Not a message, just a type with a fields template; that is enough for it to be an element of a
// vector field.
struct Point {
    template <class Fields>
    void fields(Fields& f) {
        f(x, y);
    }
    float x = 0;
    float y = 0;
};

// The defaults are the test data. They take 13 bytes: 2 for `a`, 1 for `b`, 8 for the size of `s`
// and 2 for its text.
struct Small : qn::Message<Small> {
    static constexpr const char* typeName = "fields::Small";
    template <class Fields>
    void fields(Fields& f) {
        f(a, b, s);
    }
    std::int16_t a = -2;
    bool b = true;
    std::string s = "hi";
};

// One field of each supported kind. The order in the call to `f` is the order of the bytes, and
// both the offsets in the bad data test and the expected layout depend on it: moving a field means
// changing those too.
struct Everything : qn::Message<Everything> {
    static constexpr const char* typeName = "fields::Everything";
    template <class Fields>
    void fields(Fields& f) {
        f(flag, tiny, count, stamp, ratio, precise, mode, name, values, names, triple, rotation,
          pixels, corners);
        // Comes after the fields, so it judges values already read. Eight values pass and nine are
        // refused with this text.
        f.check(values.size() <= 8, "too many values");
    }
    bool flag = false;
    std::int8_t tiny = 0;
    std::uint16_t count = 0;
    std::int64_t stamp = 0;
    float ratio = 0;
    double precise = 0;
    Mode mode = Mode::Off;
    std::string name;
    std::vector<double> values;
    std::vector<std::string> names;
    std::array<int, 3> triple{};
    qn::types::Mat<double, 3, 3> rotation{};
    qn::PoolBuffer pixels;
    std::vector<Point> corners;
};

// A message layered on another: the base's fields come first.
struct Stamped : qn::Message<Stamped> {
    static constexpr const char* typeName = "fields::Stamped";
    template <class Fields>
    void fields(Fields& f) {
        f(stamp);
    }
    std::uint32_t stamp = 0;
};
// The second template argument is the layer below. `fields` lists just what this layer adds;
// `stamp` is written by the base's own layer.
struct Labelled : qn::Message<Labelled, Stamped> {
    static constexpr const char* typeName = "fields::Labelled";
    template <class Fields>
    void fields(Fields& f) {
        f(label);
    }
    std::string label;
};
// One more layer without fields of its own: it is written as its base.
struct Plain : qn::Message<Plain, Labelled> {
    static constexpr const char* typeName = "fields::Plain";
};

// The same fields as Small, named: the bytes are the same.
struct NamedSmall : qn::Message<NamedSmall> {
    static constexpr const char* typeName = "fields::NamedSmall";
    template <class Fields>
    void fields(Fields& f) {
        // Names belong to the call they are given in, so a layer may spread its fields over
        // several calls, each naming its own.
        f(qn::fieldNames("a", "b"), a, b);
        f(qn::fieldNames("s"), s);
    }
    std::int16_t a = -2;
    bool b = true;
    std::string s = "hi";
};

// Point with names, to show that the names of a nested type appear inside the braces of the
// layout.
struct NamedPoint {
    template <class Fields>
    void fields(Fields& f) {
        f(qn::fieldNames("x", "y"), x, y);
    }
    float x = 0;
    float y = 0;
};
// Named fields on top of layers without names: the layout mixes both, as naming is decided call by
// call.
struct Layered : qn::Message<Layered, Labelled> {
    static constexpr const char* typeName = "fields::Layered";
    template <class Fields>
    void fields(Fields& f) {
        f(qn::fieldNames("where", "path"), where, path);
    }
    NamedPoint where;
    std::vector<NamedPoint> path;
};

// The second name is the template argument and the first is always "ok", so passing "ok" again
// makes a duplicate. All instances share one typeName, which is the one the errors quote.
template <const char* Name>
struct BadName : qn::Message<BadName<Name>> {
    static constexpr const char* typeName = "fields::BadName";
    template <class Fields>
    void fields(Fields& f) {
        f(qn::fieldNames("ok", Name), ok, other);
    }
    int ok = 0;
    int other = 0;
};
// Named arrays at namespace scope, because a string literal cannot be a template argument.
inline constexpr char kSpace[] = "two words";
inline constexpr char kDigit[] = "1st";
inline constexpr char kTwice[] = "ok";

// A message that never leaves the process.
struct Local : qn::Message<Local> {
    static constexpr const char* typeName = "fields::Local";
    int value = 0;
};

// A form of its own, untouched by the fields machinery.
struct Custom : qn::Message<Custom> {
    static constexpr const char* typeName = "fields::Custom";
    void serialize(std::ostream& out) const override { out << "custom"; }
    // Takes nothing from the stream and just notes the call, so it works on empty input as well.
    void deserialize(std::istream&) override { read = true; }
    bool read = false;
};

} // namespace fields

namespace {

// Goes through the base class, so the virtual serialize picks the form of the actual type,
// handwritten or made from fields.
std::string bytesOf(const qn::MessageBase& message) {
    std::ostringstream out;
    message.serialize(out);
    return out.str();
}

// Starts from a default constructed message and lets errors of deserialize through. Bytes left
// over after the message are not looked at.
template <class M>
M readBack(const std::string& bytes) {
    std::istringstream in(bytes);
    M message;
    message.deserialize(in);
    return message;
}

TEST(MessageFields, WritesNumbersLittleEndianAndSizesAsEightBytes) {
    // -2 as a 16-bit number is 0xfffe, low byte first: fe ff. Then 01 for true, the size 2 in
    // eight bytes, and the text. The length 13 is given because the literal contains zero bytes,
    // at which a plain conversion would stop.
    const std::string expected("\xfe\xff"
                               "\x01"
                               "\x02\x00\x00\x00\x00\x00\x00\x00"
                               "hi",
                               13);
    EXPECT_EQ(bytesOf(fields::Small()), expected);
    const fields::Small back = readBack<fields::Small>(expected);
    EXPECT_EQ(back.a, -2);
    EXPECT_TRUE(back.b);
    EXPECT_EQ(back.s, "hi");
}

TEST(MessageFields, EveryKindOfFieldReadsBackToTheSameValue) {
    fields::Everything sent;
    sent.flag = true;
    // The values are chosen to show losses: a negative 8-bit number, the largest 16-bit one, a
    // stamp beyond 32 bits, and a third, which has no exact binary form and so must keep its exact
    // bits.
    sent.tiny = -100;
    sent.count = 65535;
    sent.stamp = -1234567890123LL;
    sent.ratio = 0.25f;
    sent.precise = 1.0 / 3.0;
    sent.mode = fields::Mode::Fast;
    sent.name = std::string("a\0b\xff", 4); // bytes, not text
    sent.values = {1.5, -2.25, 1e300};
    // An empty string inside a vector still has a size of its own and must not vanish.
    sent.names = {"", "two"};
    sent.triple = {1, -2, 3};
    sent.rotation = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    sent.pixels = qn::globalMemoryPool().acquire(5);
    std::memcpy(sent.pixels.data(), "\x00\x01\x02\xfe\xff", 5);
    sent.corners = {{1, 2}, {3, 4}};

    const fields::Everything back = readBack<fields::Everything>(bytesOf(sent));
    EXPECT_EQ(back.flag, sent.flag);
    EXPECT_EQ(back.tiny, sent.tiny);
    EXPECT_EQ(back.count, sent.count);
    EXPECT_EQ(back.stamp, sent.stamp);
    EXPECT_EQ(back.ratio, sent.ratio);
    EXPECT_EQ(back.precise, sent.precise);
    EXPECT_EQ(back.mode, sent.mode);
    EXPECT_EQ(back.name, sent.name);
    EXPECT_EQ(back.values, sent.values);
    EXPECT_EQ(back.names, sent.names);
    EXPECT_EQ(back.triple, sent.triple);
    EXPECT_EQ(back.rotation, sent.rotation);
    // Fatal if the size is wrong, since the comparison below reads five bytes.
    ASSERT_EQ(back.pixels.size(), 5u);
    EXPECT_EQ(std::memcmp(back.pixels.data(), sent.pixels.data(), 5), 0);
    ASSERT_EQ(back.corners.size(), 2u);
    EXPECT_EQ(back.corners[1].x, 3);
    EXPECT_EQ(back.corners[1].y, 4);
}

TEST(MessageFields, LayersWriteTheBaseFirstAndALayerWithoutFieldsAsItsBase) {
    fields::Labelled labelled;
    labelled.stamp = 0x01020304;
    labelled.label = "x";
    const std::string bytes = bytesOf(labelled);
    // Four bytes of the base's stamp, low byte first, then the label's size in eight bytes and its
    // one character: 13 again.
    EXPECT_EQ(bytes, std::string("\x04\x03\x02\x01"
                                 "\x01\x00\x00\x00\x00\x00\x00\x00"
                                 "x",
                                 13));
    const fields::Labelled back = readBack<fields::Labelled>(bytes);
    EXPECT_EQ(back.stamp, 0x01020304u);
    EXPECT_EQ(back.label, "x");

    fields::Plain plain;
    plain.stamp = 0x01020304;
    plain.label = "x";
    // Plain adds no fields, and nothing marks the extra layer in the data: its bytes are those of
    // Labelled.
    EXPECT_EQ(bytesOf(plain), bytes);
    EXPECT_EQ(readBack<fields::Plain>(bytes).label, "x");
}

TEST(MessageFields, AMessageWithoutFieldsNeedsNoCodeUnlessItIsSerialized) {
    // Such a message can be declared, built and used; the refusal comes when it is serialized or
    // read, as a logic_error naming the type.
    const fields::Local local;
    std::ostringstream out;
    const char* text =
        "message type fields::Local declares no fields: give it a fields template or "
        "write serialize and deserialize";
    EXPECT_THROW_MSG(local.serialize(out), std::logic_error, text);
    fields::Local target;
    std::istringstream in("anything");
    EXPECT_THROW_MSG(target.deserialize(in), std::logic_error, text);

    EXPECT_EQ(bytesOf(fields::Custom()), "custom");
    // Empty data is fine here, because Custom replaces deserialize and nothing else looks at the
    // stream.
    EXPECT_TRUE(readBack<fields::Custom>("").read);
}

TEST(MessageFields, BadDataIsRefusedAndTheMessageStaysAsItWas) {
    fields::Everything sent;
    sent.name = "name";
    sent.values = {1, 2};
    const std::string good = bytesOf(sent);
    // The offsets of fields: flag 0, tiny 1, count 2, stamp 4, ratio 12, precise 16, mode 24,
    // name's size 25, its bytes 33, values' size 37.
    auto with = [&good](std::size_t at, const std::string& bytes) {
        // Overwrites in place without changing the length, so the offsets of later fields stay
        // valid.
        std::string changed = good;
        changed.replace(at, bytes.size(), bytes);
        return changed;
    };
    std::string tooMany = good;
    // Raises the count of values from 2 to 9 and supplies the seven missing doubles as zeros after
    // the two present ones, which end at 45 + 16 = 61. The data is then complete and well formed,
    // so nothing but the check can refuse it.
    tooMany.replace(37, 8, std::string("\x09\x00\x00\x00\x00\x00\x00\x00", 8));
    tooMany.insert(45 + 16, std::string(7 * 8, '\0'));
    struct Case {
        const char* name;
        std::string data;
        const char* text;
    };
    // Sizes are low byte first: e8 03 is 1000 and 40 42 0f is 1000000. Both exceed what is left,
    // but the smaller one is reported as data that ends early and the larger one by its size.
    // Eight bytes of ff are the largest 64-bit number, which must not overflow any arithmetic on
    // the way.
    const std::vector<Case> cases = {
        {"empty", "", "the data ends early"},
        {"cut inside a number", good.substr(0, 6), "the data ends early"},
        {"cut inside the pixels", good.substr(0, good.size() - 30), "the data ends early"},
        {"a size a little beyond the data",
         with(25, std::string("\xe8\x03\x00\x00\x00\x00\x00\x00", 8)), "the data ends early"},
        {"a size far beyond the data", with(25, std::string("\x40\x42\x0f\x00\x00\x00\x00\x00", 8)),
         "a size of 1000000 is more than the data holds"},
        {"a size beyond any memory", with(25, std::string(8, '\xff')),
         "a size of 18446744073709551615 is more than the data holds"},
        {"a truth value of 7", with(0, "\x07"), "a truth value must be 0 or 1, not 7"},
        {"a check of the fields", tooMany, "too many values"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fields::Everything target;
        target.name = "unchanged";
        std::istringstream in(c.data);
        EXPECT_THROW_MSG(target.deserialize(in), std::runtime_error,
                         std::string("cannot read fields::Everything: ") + c.text);
        // In the last case `name` was read correctly before the check failed, and still the target
        // keeps its old one: a failed read must not leave a half-filled message.
        EXPECT_EQ(target.name, "unchanged");
    }
}

// A stream that cannot seek, as a pipe or a socket is: the reader cannot know what is left.
class OneWayBuffer : public std::streambuf {
public:
    explicit OneWayBuffer(std::string data) : data_(std::move(data)) {
        // Sets a read area and overrides nothing. The default seek of a streambuf reports failure
        // and the default refill reports the end. The area points into the member, so it is set
        // once `data_` holds the bytes.
        setg(data_.data(), data_.data(), data_.data() + data_.size());
    }

private:
    std::string data_;
};

TEST(MessageFields, AStreamThatCannotSeekIsReadInStepsAndBuffersAreBounded) {
    fields::Everything sent;
    // Eight is the most the check of Everything lets through.
    sent.values.assign(8, 0.5);
    sent.pixels = qn::globalMemoryPool().acquire(3);
    OneWayBuffer buffer(bytesOf(sent));
    std::istream in(&buffer);
    fields::Everything back;
    back.deserialize(in);
    EXPECT_EQ(back.values, sent.values);
    EXPECT_EQ(back.pixels.size(), 3u);

    // A string that claims more than is there fails when the data ends, having taken no more
    // memory than the data; a buffer claiming more than a field may hold is refused at once.
    OneWayBuffer lying(std::string("\x00\x00\x00\x00\x00\x00\x00\x40", 8) + "abc");
    // The size in front of "abc" has 0x40 as its highest byte, which is 2 to the power of 62.
    // Without a known end the reader cannot refuse it beforehand, so it has to notice when the
    // three bytes run out.
    std::istream lyingIn(&lying);
    std::string text;
    EXPECT_THROW_MSG(qn::FieldReader(lyingIn, "a test")(text), std::runtime_error,
                     "cannot read a test: the data ends early");
    OneWayBuffer huge(std::string("\x00\x00\x00\x00\x01\x00\x00\x00", 8));
    // The fifth byte is 1, so the size is 2 to the power of 32, or 4294967296. No data follows,
    // yet the error speaks of the size: the limit is tested before any content is read.
    std::istream hugeIn(&huge);
    qn::PoolBuffer pool;
    EXPECT_THROW_MSG(qn::FieldReader(hugeIn, "a test")(pool), std::runtime_error,
                     "cannot read a test: a size of 4294967296 is more than a field may hold");

    std::ostringstream failed;
    // A stream that has failed earlier must be reported too, not written to in silence.
    failed.setstate(std::ios::badbit);
    EXPECT_THROW_MSG(fields::Small().serialize(failed), std::runtime_error,
                     "cannot write fields::Small: the stream failed");
}

// A buffer that takes `room` bytes, then refuses more or throws.
class ShortBuffer : public std::streambuf {
public:
    ShortBuffer(std::size_t room, bool throws) : room_(room), throws_(throws) {}
    std::string taken;

protected:
    // There is no write area, so block writes to the stream arrive here. Returning less than
    // `count` is how a buffer reports failure, and the stream answers by setting badbit.
    std::streamsize xsputn(const char* data, std::streamsize count) override {
        const auto n = std::min<std::streamsize>(count, static_cast<std::streamsize>(room_));
        // Throws before taking anything from this write, so `taken` and `room_` keep their values.
        // A write that fits does not throw.
        if (n < count && throws_) {
            throw std::length_error("no room");
        }
        taken.append(data, static_cast<std::size_t>(n));
        // Cannot go below zero, because `n` is at most `room_`.
        room_ -= static_cast<std::size_t>(n);
        return n;
    }

private:
    std::size_t room_;
    bool throws_;
};

// The writer puts small fields straight into the stream's buffer where a stream write would only
// check; a buffer that runs out or throws fails the stream as a stream write does, and a stream
// tied, unbuffered or throwing on its own gets the stream write itself.
TEST(MessageFields, AWriterFailsAsTheStreamWouldAndHonoursTheStreamsSettings) {
    for (const bool throws : {false, true}) {
        // Room for 5 of the 13 bytes: the first two fields fit and the string's size does not, so
        // the failure comes in the middle of the message.
        ShortBuffer buffer(5, throws);
        std::ostream out(&buffer);
        EXPECT_THROW_MSG(fields::Small().serialize(out), std::runtime_error,
                         "cannot write fields::Small: the stream failed");
        // Even when the buffer throws, the stream itself ends up bad and the caller gets the
        // runtime_error naming the message, as this stream is not set to throw.
        EXPECT_TRUE(out.bad());
    }
    const std::string expected = bytesOf(fields::Small());
    std::ostringstream tiedTo;
    // One setting per round, each on a new stream and a buffer with ample room, so each is tested
    // alone and the bytes must be the same as without it.
    for (int setting = 0; setting < 3; ++setting) {
        SCOPED_TRACE(setting);
        ShortBuffer buffer(1 << 10, false);
        std::ostream out(&buffer);
        if (setting == 0) {
            out.tie(&tiedTo);
        } else if (setting == 1) {
            out.setf(std::ios_base::unitbuf);
        } else {
            out.exceptions(std::ios_base::badbit);
        }
        fields::Small().serialize(out);
        EXPECT_EQ(buffer.taken, expected);
    }
    ShortBuffer refusing(5, true);
    std::ostream strict(&refusing);
    strict.exceptions(std::ios_base::badbit);
    // With badbit in its exception mask a stream passes on what its buffer threw, so the
    // length_error must arrive here unchanged and not as the writer's own runtime_error.
    EXPECT_THROW(fields::Small().serialize(strict), std::length_error);
}

} // namespace

TEST(FieldLayout, WritesEachFieldsTypeAndNameInByteOrder) {
    // Without names a line is just the type. A vector adds [], a fixed array its length, a matrix
    // its rows and columns, and a nested type lists its fields in braces.
    EXPECT_EQ(qn::fieldLayout<fields::Everything>(),
              "bool\nint8\nuint16\nint64\nfloat32\nfloat64\nuint8\nstring\nfloat64[]\n"
              "string[]\nint32[3]\nfloat64[3x3]\nbuffer\n{float32, float32}[]\n");
    EXPECT_EQ(qn::fieldLayout<fields::NamedSmall>(), "a: int16\nb: bool\ns: string\n");
    // Base layers first, as serialize writes them; a layer without fields adds nothing.
    EXPECT_EQ(qn::fieldLayout<fields::Layered>(),
              "uint32\nstring\nwhere: {x: float32, y: float32}\n"
              "path: {x: float32, y: float32}[]\n");
    EXPECT_EQ(qn::fieldLayout<fields::Plain>(), "uint32\nstring\n");
    // A handwritten form cannot be described, so its layout is empty and not an error.
    EXPECT_EQ(qn::fieldLayout<fields::Custom>(), "");
    // The factory gives the same text without the caller naming the type in the call.
    EXPECT_EQ(qn::MessageFactoryFor<fields::NamedSmall>().fieldLayout(),
              "a: int16\nb: bool\ns: string\n");
}

TEST(FieldLayout, NamesChangeNoByteAndBadNamesAreRefused) {
    EXPECT_EQ(bytesOf(fields::NamedSmall{}), bytesOf(fields::Small{}));
    fields::NamedSmall read;
    // Cleared so that the -2 below can come from the data alone and not from the default.
    read.a = 0;
    std::istringstream in(bytesOf(fields::Small{}));
    read.deserialize(in);
    EXPECT_EQ(read.a, -2);
    EXPECT_EQ(read.s, "hi");

    // Names are examined when the layout is made, at run time; the message gives the type and the
    // offending name.
    EXPECT_THROW_MSG(qn::fieldLayout<fields::BadName<fields::kSpace>>(), std::invalid_argument,
                     "fields of fields::BadName: \"two words\" is not a field name: use letters, "
                     "digits and _");
    EXPECT_THROW_MSG(qn::fieldLayout<fields::BadName<fields::kDigit>>(), std::invalid_argument,
                     "fields of fields::BadName: \"1st\" is not a field name: use letters, "
                     "digits and _");
    // "ok" is a valid name by itself, and is refused because the same call uses it twice.
    EXPECT_THROW_MSG(qn::fieldLayout<fields::BadName<fields::kTwice>>(), std::invalid_argument,
                     "fields of fields::BadName: \"ok\" names two fields");
}
