/*
 * Checks that a map of named properties survives being written as JSON and read back through
 * ConfigFile, and that refused input changes neither the file nor the values. The fixture binds
 * each property to a string it owns; a test writes the map, overwrites the strings with setAll,
 * reads the file and compares, so a reading that set nothing cannot pass. Properties missing from
 * the file are reported on standard output, which readAt captures and returns, while refusals
 * arrive as exceptions that start with the file's path. One test works without the fixture and
 * compares MemberFinder with the plain look-up findMember on the same tree.
 */
#include "configfile.hpp"

#include "expect_throw.hpp"
#include "file_bytes.hpp"
#include "os_calls.hpp"
#include "special_files.hpp"
#include "temp_dir.hpp"

#include <qn/property.hpp>

#include <boost/property_tree/json_parser.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using boost::property_tree::json_parser::json_parser_error;
using qn::ConfigFile;
using qn::test::directoryEntries;
using qn::test::FilledPipe;
using qn::test::kindAt;
using qn::test::readBytes;
using qn::test::TempDir;
using qn::test::writeBytes;
using Strings = std::vector<std::string>;
using ::testing::StartsWith;
using ::testing::ThrowsMessage;

// String properties over data the fixture owns, so a test sees exactly what reading set.
class Config : public ::testing::Test {
protected:
    // The property is bound to the string inside data_. A std::map does not move its elements when
    // others are added, so earlier bindings stay good; a vector could move the strings away from
    // under them. Clearing properties_ leaves the strings in place, and adding the name again
    // reuses its string.
    void add(const std::string& name, const std::string& text) {
        data_[name] = text;
        properties_[name] = qn::bindProperty<std::string>(data_[name]);
    }
    // Uses at(), so asking for a name that was not added throws instead of creating an empty
    // string that could pass for a value read.
    std::string text(const std::string& name) { return data_.at(name); }
    void setAll(const std::string& text) {
        for (auto& entry : data_) {
            entry.second = text;
        }
    }
    // Reads `json` as the file and returns what standard output received.
    std::string readFrom(const std::string& json) {
        writeBytes(file_, json);
        return readAt(file_);
    }
    // Reads the file at `path` and returns what standard output received.
    std::string readAt(const std::string& path) {
        testing::internal::CaptureStdout();
        try {
            ConfigFile(path).read(properties_);
        } catch (...) {
            // GoogleTest allows one capture of standard output at a time, so it has to be ended on
            // this path too, or the next readAt could not start its own.
            testing::internal::GetCapturedStdout();
            throw;
        }
        return testing::internal::GetCapturedStdout();
    }

    TempDir dir_;
    // Declared after dir_ because members are initialised in declaration order and this path is
    // built from it.
    const std::string file_ = dir_ / "settings.json";
    ConfigFile::PropertyMap properties_;

private:
    std::map<std::string, std::string> data_;
};

TEST_F(Config, WritesTheDocumentedLayoutByteForByte) {
    add("width", "100");
    add("cam.gain", "2");
    add("cam.mode", "auto");
    add("rate", "30");
    ConfigFile(file_).write(properties_);
    // "width" was added first but comes last: the members appear in name order. The dotted names
    // share one "cam" object, and numbers are written as quoted text.
    EXPECT_EQ(readBytes(file_), "{\n"
                                "    \"cam\": {\n"
                                "        \"gain\": \"2\",\n"
                                "        \"mode\": \"auto\"\n"
                                "    },\n"
                                "    \"rate\": \"30\",\n"
                                "    \"width\": \"100\"\n"
                                "}\n");
    // A second entry here would be a leftover of the replacement.
    EXPECT_EQ(directoryEntries(dir_.path()), Strings{"settings.json"});
}

TEST_F(Config, EmptyMapWritesAnEmptyObject) {
    ConfigFile(file_).write(properties_);
    EXPECT_EQ(readBytes(file_), "{\n}\n");
}

TEST_F(Config, WriterEscapesAndReaderRestoresEveryText) {
    const struct {
        const char* text;
        const char* written;
    } cases[] = {
        {"a/b", "a\\/b"},
        {"say \"hi\"", "say \\\"hi\\\""},
        {"back\\slash", "back\\\\slash"},
        {"tab\tnew\nline", "tab\\tnew\\nline"},
        {"\x01\x1f", "\\u0001\\u001F"},
        {"caf\xc3\xa9 \xe2\x82\xac", "caf\xc3\xa9 \xe2\x82\xac"},
        {"", ""},
    };
    for (const auto& c : cases) {
        properties_.clear();
        add("v", c.text);
        ConfigFile(file_).write(properties_);
        EXPECT_EQ(readBytes(file_), std::string("{\n    \"v\": \"") + c.written + "\"\n}\n")
            << c.text;
        setAll("changed");
        EXPECT_EQ(readFrom(readBytes(file_)), "");
        EXPECT_EQ(text("v"), c.text);
    }
}

// Bytes above 127 are written unchanged, and the reader accepts them only as UTF-8 sequences: a
// text or name it would refuse is refused at writing, naming the property and the byte, and the
// old file stays; whatever the reader accepts is written and reads back to the same bytes.
TEST_F(Config, WhatTheReaderWouldRefuseIsRefusedAtWritingAndTheOldFileStays) {
    const std::string old = "{\n    \"previous\": \"kept\"\n}\n";
    // Bytes are counted from 1 and the position is where the bad sequence starts: "latin1 " has 7
    // bytes, so 0xE9 is byte 8, and the cut sequence after "cut " is reported at byte 5, not at
    // the end of the text. For a dotted name the count runs over the whole name, so the 0xFF in
    // "cam.\xff" is byte 5 and not byte 1 of its part.
    const struct {
        std::string name;
        // A std::string because one text contains a NUL. Built with its length of 10 it keeps the
        // bytes after the NUL, where a plain literal would end at "nul ".
        std::string text;
        std::string error; // empty when it is written
    } cases[] = {
        {"v", "latin1 \xe9", "property \"v\": text is not valid UTF-8 at byte 8 (0xE9)"},
        {"v", "\x80 lone", "property \"v\": text is not valid UTF-8 at byte 1 (0x80)"},
        {"v", "cut \xe2\x82", "property \"v\": text is not valid UTF-8 at byte 5 (0xE2)"},
        {"v", "\xf8\x88\x80\x80\x80", "property \"v\": text is not valid UTF-8 at byte 1 (0xF8)"},
        {"v", "\xc3\x28", "property \"v\": text is not valid UTF-8 at byte 1 (0xC3)"},
        {"caf\xe9", "1", "property \"caf\xe9\": name is not valid UTF-8 at byte 4 (0xE9)"},
        {"cam.\xff", "1", "property \"cam.\xff\": name is not valid UTF-8 at byte 5 (0xFF)"},
        {"v", "caf\xc3\xa9 \xf0\x9f\x93\xb7 \x7f", ""},
        {"v", std::string("nul \0 byte", 10), ""},
        {"v", "\xc0\x80 \xed\xa0\x80", ""}, // overlong and surrogate forms, which it takes
    };
    for (const auto& c : cases) {
        properties_.clear();
        add(c.name, c.text);
        // Put back for each case, since an accepted case replaces the file and the next refusal is
        // compared with these bytes.
        writeBytes(file_, old);
        if (!c.error.empty()) {
            EXPECT_THROW_MSG(ConfigFile(file_).write(properties_), json_parser_error,
                             file_ + ": " + c.error);
            EXPECT_EQ(readBytes(file_), old) << c.error;
            continue;
        }
        ConfigFile(file_).write(properties_);
        setAll("changed");
        EXPECT_EQ(readFrom(readBytes(file_)), "");
        EXPECT_EQ(text(c.name), c.text);
    }
    EXPECT_EQ(directoryEntries(dir_.path()), Strings{"settings.json"});
}

TEST_F(Config, RoundTripRestoresPlainAndDottedNamesWithoutMessages) {
    add("width", "100");
    add("rate", "30");
    add("cam.gain", "2");
    add("cam.mode", "auto");
    add("camera.lens.focus", "1.5");
    // This name and the next two have an empty part at the end, the start and the middle. Writing
    // and reading must split them alike, or the value would end up under another key.
    add("camera.", "trailing");
    add(".hidden", "lead");
    add("a..b", "inner");
    ConfigFile(file_).write(properties_);
    setAll("changed");
    EXPECT_EQ(readFrom(readBytes(file_)), "");
    EXPECT_EQ(text("width"), "100");
    EXPECT_EQ(text("rate"), "30");
    EXPECT_EQ(text("cam.gain"), "2");
    EXPECT_EQ(text("cam.mode"), "auto");
    EXPECT_EQ(text("camera.lens.focus"), "1.5");
    EXPECT_EQ(text("camera."), "trailing");
    EXPECT_EQ(text(".hidden"), "lead");
    EXPECT_EQ(text("a..b"), "inner");
}

// The empty name stands for the top level itself, which JSON cannot give a text: an empty text
// writes nothing, so the next reading misses it.
TEST_F(Config, EmptyNameWithEmptyTextIsNotStored) {
    add("", "");
    add("rate", "30");
    ConfigFile(file_).write(properties_);
    EXPECT_EQ(readBytes(file_), "{\n    \"rate\": \"30\"\n}\n");
    EXPECT_EQ(readFrom(readBytes(file_)), "failed to read property \"\" from config file\n");
    // A member with an empty key does answer to the empty name, so the message above comes from
    // the missing member and not from the name itself.
    EXPECT_EQ(readFrom(R"({"": "top", "rate": "1"})"), "");
    EXPECT_EQ(text(""), "top");
}

TEST_F(Config, TokensAreReadAsWrittenAndContainersAsEmptyText) {
    const struct {
        const char* json;
        const char* text;
    } cases[] = {
        {"30", "30"},       {"\"30\"", "30"}, {"-1.5e3", "-1.5e3"}, {"true", "true"},
        {"false", "false"}, {"null", "null"}, {"{}", ""},           {"{\"x\": \"1\"}", ""},
        {"[]", ""},         {"[1, 2]", ""},   {"\"a\\/b\"", "a/b"}, {"\"\\u00e9\"", "\xc3\xa9"},
    };
    add("rate", "unset");
    for (const auto& c : cases) {
        // Containers set the property to empty text, so it must start as something else for a
        // skipped assignment to show.
        setAll("unset");
        EXPECT_EQ(readFrom(std::string("{\"rate\": ") + c.json + "}"), "") << c.json;
        EXPECT_EQ(text("rate"), c.text) << c.json;
    }
}

TEST_F(Config, MissingPropertiesAreReportedOnceEachAndTheRestIsSet) {
    add("gain", "old");
    add("rate", "old");
    add("cam.mode", "old");
    add("zoom", "old");
    // "cam" is plain text here and has no member "mode", and the "gain" inside "nested" does not
    // answer to the bare name "gain", so both count as missing. The unknown key "extra" brings no
    // message.
    EXPECT_EQ(
        readFrom(R"({"rate": "5", "extra": "ignored", "cam": "flat", "nested": {"gain": 1}})"),
        "failed to read property \"cam.mode\" from config file\n"
        "failed to read property \"gain\" from config file\n"
        "failed to read property \"zoom\" from config file\n");
    EXPECT_EQ(text("rate"), "5");
    EXPECT_EQ(text("gain"), "old");
    EXPECT_EQ(text("cam.mode"), "old");
}

TEST_F(Config, FirstOccurrenceOfADuplicateKeyWins) {
    add("rate", "");
    add("cam.gain", "");
    // The first rule holds at both levels: "9" loses to "7" within the first "cam" object, and the
    // second "cam" object with "8" is not consulted.
    EXPECT_EQ(readFrom(R"({"rate": "1", "cam": {"gain": "7", "gain": "9"}, "rate": "2",
                           "cam": {"gain": "8"}})"),
              "");
    EXPECT_EQ(text("rate"), "1");
    EXPECT_EQ(text("cam.gain"), "7");
}

TEST_F(Config, ExactTopLevelKeyWinsOverTheNestedPath) {
    add("cam.gain", "");
    EXPECT_EQ(readFrom(R"({"cam": {"gain": "nested"}, "cam.gain": "exact"})"), "");
    EXPECT_EQ(text("cam.gain"), "exact");
    // An object found at the path counts as present with empty text, so nothing is reported and
    // the earlier "exact" is overwritten.
    EXPECT_EQ(readFrom(R"({"cam": {"gain": {"deeper": "1"}}})"), "");
    EXPECT_EQ(text("cam.gain"), "");
}

// Reading meets the members of each object in key order instead of looking each name up; asked
// in any order, it finds the very member the look-up finds: the first of repeated keys, a whole
// top-level key before a path, empty parts, keys sorting below the dot, missing paths.
TEST(MemberFinder, FindsWhatTheLookUpFindsInAnyOrder) {
    std::istringstream json(R"({"a": {"b": {"c": "1"}, "c": "2", "": {"x": "3"}, "b": "again"},
        "a-b": {"x": "4"}, "a.b": "whole", "": {"x": "5"}, "x": {"": "6"}, "dup": "d1",
        "dup": {"k": "d2"}, "n": {"k1": "1", "k2": {"z": "2"}, "k3": "3", "k1": "again"},
        "list": ["p", "q"]})");
    boost::property_tree::ptree tree;
    boost::property_tree::read_json(json, tree);
    std::vector<std::string> names = {"",      "a",    "a.b",     "a.b.c",  "a.c",    "a-b",
                                      "a-b.x", "a.",   "a..x",    ".x",     "x.",     "dup",
                                      "dup.k", "n.k1", "n.k2",    "n.k2.z", "n.k3",   "n.k0",
                                      "n.k4",  "list", "missing", "m.x.y",  "a.b.c.d"};
    // The hyphen sorts before the dot, so "a-b" and "a-b.x" fall between "a" and "a.", and the
    // names below "a" do not directly follow it.
    std::sort(names.begin(), names.end());
    std::vector<std::vector<std::string>> orders = {names, {names.rbegin(), names.rend()}};
    // Prefixes interleaved, as a map holding "n.k2" and "n.k2.z" asks them.
    orders.push_back({"n.k1", "n.k2", "n.k2.z", "n.k3", "a.b", "a.b.c", "a.c", "n.k1", "a.."});
    for (const auto& order : orders) {
        // A new finder for each order, so that no order profits from what an earlier one has
        // already visited.
        qn::detail::MemberFinder finder(tree);
        for (const std::string& name : order) {
            // Compares which member was found and not its text; for a missing name both must give
            // null.
            EXPECT_EQ(finder.find(name), qn::detail::findMember(tree, name)) << name;
        }
    }
    // Agreement alone would also hold if both look-ups were wrong in the same way, so a few
    // answers are fixed here. "x." asks for the member with the empty key inside "x", which holds
    // "6".
    qn::detail::MemberFinder finder(tree);
    EXPECT_EQ(finder.find("a.b")->data(), "whole");
    EXPECT_EQ(finder.find("n.k1")->data(), "1");
    EXPECT_EQ(finder.find("x.")->data(), "6");
    EXPECT_EQ(finder.find("n.k4"), nullptr);
}

TEST_F(Config, UnrepresentableTreesFailAndKeepTheOldFile) {
    const std::string old = "{\n    \"previous\": \"kept\"\n}\n";
    // Each case gives one node both a text and a member: "cam" holds "1" as well as "gain", and
    // the top level holds "root text" as well as "cam". A JSON value is either text or an object,
    // so neither can be written.
    const struct {
        const char* shortName;
        const char* shortText;
    } cases[] = {{"cam", "1"}, {"", "root text"}};
    for (const auto& c : cases) {
        properties_.clear();
        add(c.shortName, c.shortText);
        add("cam.gain", "2");
        writeBytes(file_, old);
        EXPECT_THROW_MSG(ConfigFile(file_).write(properties_), json_parser_error,
                         file_ + ": ptree contains data that cannot be represented in JSON format")
            << c.shortName;
        EXPECT_EQ(readBytes(file_), old);
        EXPECT_EQ(directoryEntries(dir_.path()), Strings{"settings.json"});
    }
}

TEST_F(Config, EmptyParentTextNestsAndReadsBackEmpty) {
    // With empty text the parent can be written as an object, and nothing is lost, because an
    // object reads back as empty text.
    add("cam", "");
    add("cam.gain", "2");
    ConfigFile(file_).write(properties_);
    EXPECT_EQ(readBytes(file_), "{\n    \"cam\": {\n        \"gain\": \"2\"\n    }\n}\n");
    setAll("changed");
    EXPECT_EQ(readFrom(readBytes(file_)), "");
    EXPECT_EQ(text("cam"), "");
    EXPECT_EQ(text("cam.gain"), "2");
}

TEST_F(Config, TextThatCannotBeFormedLeavesTheFileUntouched) {
    int mode = 7; // not among the choices, so it has no text
    properties_["mode"] = qn::bindEnumProperty(mode, {{0, "off"}, {1, "on"}});
    writeBytes(file_, "old bytes");
    // This is a std::out_of_range, unlike the json_parser_error of refused UTF-8 and failed
    // replacements, so a caller that catches only the latter does not catch it.
    EXPECT_THROW_MSG(ConfigFile(file_).write(properties_), std::out_of_range,
                     file_ + ": property \"mode\": value 7 is not among its choices");
    EXPECT_EQ(readBytes(file_), "old bytes");
    EXPECT_EQ(directoryEntries(dir_.path()), Strings{"settings.json"});
}

// Fails the way the real call does, with -1 and errno set, so the caller's ordinary error path
// runs.
int failingFsync(int) {
    errno = EIO;
    return -1;
}

// The replacement's failures reach the caller as the reader's error type, naming the file as
// given; the old file stays.
TEST_F(Config, FailedReplacementsThrowTheirTextsNamingTheFile) {
    add("rate", "30");
    writeBytes(dir_ / "plain", "x");
    boost::filesystem::create_directory(dir_ / "sub");
    // Three ways for the target to be unusable: its parent is missing, its parent is a regular
    // file, or it is itself a directory. All end in the same text.
    for (const std::string& path :
         {dir_ / "missing/settings.json", dir_ / "plain/settings.json", dir_ / "sub"}) {
        EXPECT_THROW_MSG(ConfigFile(path).write(properties_), json_parser_error,
                         path + ": cannot open file");
    }

    writeBytes(file_, "old");
    const qn::detail::OsCalls saved = qn::detail::osCalls();
    // Only this entry changes and the other calls stay real, so the failure comes when the new
    // content is flushed. The old bytes must still be there, with no extra file beside them.
    qn::detail::osCalls().fsync = &failingFsync;
    EXPECT_THROW_MSG(ConfigFile(file_).write(properties_), json_parser_error,
                     file_ + ": write error");
    // The table outlives this test; without restoring it, later writes in the same process would
    // fail as well.
    qn::detail::osCalls() = saved;
    EXPECT_EQ(readBytes(file_), "old");
    EXPECT_EQ(directoryEntries(dir_.path()), (Strings{"plain", "settings.json", "sub"}));
}

TEST_F(Config, HostileFilesThrowNamingTheFileAndTouchNothing) {
    add("rate", "untouched");
    std::string binary;
    // 7919 is odd, so each run of 256 steps yields every byte value once. The 2048 bytes are eight
    // such rounds, the same in each run of the test.
    for (int i = 0; i < 2048; ++i) {
        binary += static_cast<char>((i * 7919) % 256);
    }
    // Both deep texts are well formed, so their depth is the only ground for refusing them. A
    // reader that calls itself once per level could run out of stack at 100000 levels.
    const std::string deepArrays =
        "{\"rate\": " + std::string(100000, '[') + std::string(100000, ']') + "}";
    std::string deepObjects;
    for (int i = 0; i < 100000; ++i) {
        deepObjects += "{\"a\":";
    }
    deepObjects += "1" + std::string(100000, '}');
    // One level over the limit of 512; NestingUpToTheLimitIsRead covers the other side.
    const std::string tooDeepByOne = std::string(513, '[') + std::string(513, ']');
    // The text with the NUL is given its length of 15 bytes, since the literal alone would be cut
    // at the NUL and test merely an unfinished string.
    const Strings files = {
        "",
        "{\"rate\": \"30\"",
        "{\"rate\": \"3",
        "{\"rate\" \"30\"}",
        "{\"rate\": 30,}",
        std::string("{\"rate\": \"a\0b\"}", 15),
        "{\"rate\": \"\xc3\"}",
        binary,
        deepArrays,
        deepObjects,
        tooDeepByOne,
        "{\"rate\": \"30\"} trailing",
    };
    for (std::size_t i = 0; i < files.size(); ++i) {
        setAll("untouched");
        // The matcher needs something to call, hence the lambda. Only the start of the message is
        // compared, because the parser's own wording differs from file to file.
        EXPECT_THAT([&] { readFrom(files[i]); },
                    ThrowsMessage<json_parser_error>(StartsWith(file_)))
            << i;
        // Some files hold a complete "rate" ahead of the error, such as the one with trailing
        // text. The old value must stay even so: nothing is set until the whole text has been
        // accepted.
        EXPECT_EQ(text("rate"), "untouched") << i;
    }

    EXPECT_THROW_MSG(ConfigFile(dir_ / "absent.json").read(properties_), json_parser_error,
                     dir_ / "absent.json: cannot open file");
}

// A pipe or a device is read like a file; one that gives nothing holds no settings. A directory
// is refused by name. Nothing of them is touched.
TEST_F(Config, PipesAndDevicesAreReadAndDirectoriesRefused) {
    add("gain", "old");
    add("rate", "old");
    const FilledPipe pipe(R"({"rate": "5"})");
    // Uses readAt because readFrom would put the text into the regular file first.
    EXPECT_EQ(readAt(pipe.path()), "failed to read property \"gain\" from config file\n");
    EXPECT_EQ(text("rate"), "5");

    setAll("old");
    const FilledPipe empty("");
    // No content means no settings here: the missing "gain" and "rate" are not even reported, and
    // the values stay. An empty regular file is treated differently and throws, as the end of this
    // test checks.
    for (const std::string& path : {empty.path(), std::string("/dev/null")}) {
        EXPECT_EQ(readAt(path), "") << path;
        EXPECT_EQ(text("rate"), "old") << path;
    }
    // Shows that the path still leads to the device after being read.
    EXPECT_EQ(kindAt("/dev/null"), "character device");

    EXPECT_THROW_MSG(ConfigFile(dir_.path()).read(properties_), json_parser_error,
                     dir_.path() + ": is a directory");
    // An empty regular file is no JSON text, as before.
    EXPECT_THAT([&] { readFrom(""); }, ThrowsMessage<json_parser_error>(StartsWith(file_)));
}

TEST_F(Config, NestingUpToTheLimitIsRead) {
    add("rate", "");
    // The surrounding object is a level too, so 511 arrays inside it reach exactly 512.
    const std::string deepest = std::string(511, '[') + std::string(511, ']');
    EXPECT_EQ(readFrom("{\"rate\": \"7\", \"deep\": " + deepest + "}"), "");
    EXPECT_EQ(text("rate"), "7");
    // Brackets inside strings, escaped quotes included, are text and not nesting.
    EXPECT_EQ(readFrom("{\"rate\": \"\\\"" + std::string(5000, '[') + "\"}"), "");
    EXPECT_EQ(text("rate"), "\"" + std::string(5000, '['));
}

TEST_F(Config, BadValueTextPassesOutAfterTheEarlierPropertiesWereSet) {
    int rate = 1;
    add("a", "old");
    properties_["b.rate"] = qn::bindProperty<int>(rate);
    add("c", "old");
    writeBytes(file_, R"({"a": "new", "b": {"rate": "abc"}, "c": "new"})");
    // Properties are set in name order: "a" has its new value when "b.rate" fails, and "c" is not
    // reached. Nothing is rolled back, in contrast to a text that does not parse, which leaves
    // every property as it was.
    EXPECT_THROW_MSG(ConfigFile(file_).read(properties_), std::invalid_argument,
                     file_ + ": property \"b.rate\": cannot convert \"abc\" to int: not a "
                             "decimal integer");
    EXPECT_EQ(text("a"), "new");
    // The conversion fails before anything is assigned, so the integer keeps its 1.
    EXPECT_EQ(rate, 1);
    EXPECT_EQ(text("c"), "old");
}

} // namespace

namespace {

// A read-only property is shown, not a setting: the file neither keeps it nor sets it, and its
// absence is not reported.
TEST_F(Config, ReadOnlyPropertiesAreNeitherWrittenNorRead) {
    add("rate", "30");
    std::string version = "1.2";
    properties_["version"] = qn::bindProperty(version, "firmware", qn::readOnly());
    ConfigFile(file_).write(properties_);
    EXPECT_EQ(readBytes(file_), "{\n    \"rate\": \"30\"\n}\n");
    // The file does offer a value for "version", and it is passed over without a message.
    EXPECT_EQ(readFrom("{\"rate\": \"25\", \"version\": \"9\"}"), "");
    EXPECT_EQ(text("rate"), "25");
    EXPECT_EQ(version, "1.2");
}

} // namespace
