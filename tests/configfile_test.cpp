#include "configfile.hpp"

#include "os_calls.hpp"
#include "temp_dir.hpp"

#include <qn/property.hpp>

#include <boost/property_tree/json_parser.hpp>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using boost::property_tree::json_parser::json_parser_error;
using qn::ConfigFile;
using qn::test::TempDir;
using Strings = std::vector<std::string>;

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void spit(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

Strings entries(const std::string& directory) {
    Strings names;
    for (const auto& entry : boost::filesystem::directory_iterator(directory)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

// String properties over data the fixture owns, so a test sees exactly what reading set.
class Config : public ::testing::Test {
protected:
    void add(const std::string& name, const std::string& text) {
        data_[name] = text;
        properties[name] = qn::bindProperty<std::string>(data_[name]);
    }
    std::string text(const std::string& name) { return data_.at(name); }
    void setAll(const std::string& text) {
        for (auto& entry : data_) {
            entry.second = text;
        }
    }
    // Reads `json` as the file and returns what standard output received.
    std::string readFrom(const std::string& json) {
        spit(file, json);
        testing::internal::CaptureStdout();
        try {
            ConfigFile(file).read(properties);
        } catch (...) {
            testing::internal::GetCapturedStdout();
            throw;
        }
        return testing::internal::GetCapturedStdout();
    }

    TempDir dir;
    const std::string file = dir / "settings.json";
    ConfigFile::PropertyMap properties;

private:
    std::map<std::string, std::string> data_;
};

TEST_F(Config, WritesTheDocumentedLayoutByteForByte) {
    add("width", "100");
    add("cam.gain", "2");
    add("cam.mode", "auto");
    add("rate", "30");
    ConfigFile(file).write(properties);
    EXPECT_EQ(slurp(file), "{\n"
                           "    \"cam\": {\n"
                           "        \"gain\": \"2\",\n"
                           "        \"mode\": \"auto\"\n"
                           "    },\n"
                           "    \"rate\": \"30\",\n"
                           "    \"width\": \"100\"\n"
                           "}\n");
    EXPECT_EQ(entries(dir.path()), Strings{"settings.json"});
}

TEST_F(Config, EmptyMapWritesAnEmptyObject) {
    ConfigFile(file).write(properties);
    EXPECT_EQ(slurp(file), "{\n}\n");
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
        properties.clear();
        add("v", c.text);
        ConfigFile(file).write(properties);
        EXPECT_EQ(slurp(file), std::string("{\n    \"v\": \"") + c.written + "\"\n}\n") << c.text;
        setAll("changed");
        EXPECT_EQ(readFrom(slurp(file)), "");
        EXPECT_EQ(text("v"), c.text);
    }
}

// Bytes above 127 are written unchanged, but the reader accepts only UTF-8: such a file is
// refused as a whole on the next reading, with an error that names it and its line.
TEST_F(Config, TextThatIsNotUtf8IsWrittenButRefusedOnReading) {
    add("v", "latin1 \xe9");
    ConfigFile(file).write(properties);
    EXPECT_EQ(slurp(file), "{\n    \"v\": \"latin1 \xe9\"\n}\n");
    try {
        ConfigFile(file).read(properties);
        ADD_FAILURE() << "no exception";
    } catch (const json_parser_error& e) {
        EXPECT_EQ(e.filename(), file);
        EXPECT_EQ(e.line(), 2u);
    }
    EXPECT_EQ(text("v"), "latin1 \xe9");
}

TEST_F(Config, RoundTripRestoresPlainAndDottedNamesWithoutMessages) {
    add("width", "100");
    add("rate", "30");
    add("cam.gain", "2");
    add("cam.mode", "auto");
    add("camera.lens.focus", "1.5");
    add("camera.", "trailing");
    add(".hidden", "lead");
    add("a..b", "inner");
    ConfigFile(file).write(properties);
    setAll("changed");
    EXPECT_EQ(readFrom(slurp(file)), "");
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
    ConfigFile(file).write(properties);
    EXPECT_EQ(slurp(file), "{\n    \"rate\": \"30\"\n}\n");
    EXPECT_EQ(readFrom(slurp(file)), "failed to read property \"\" from config file\n");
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
    EXPECT_EQ(readFrom(R"({"cam": {"gain": {"deeper": "1"}}})"), "");
    EXPECT_EQ(text("cam.gain"), "");
}

TEST_F(Config, UnrepresentableTreesFailAndKeepTheOldFile) {
    const std::string old = "{\n    \"previous\": \"kept\"\n}\n";
    const struct {
        const char* shortName;
        const char* shortText;
    } cases[] = {{"cam", "1"}, {"", "root text"}};
    for (const auto& c : cases) {
        properties.clear();
        add(c.shortName, c.shortText);
        add("cam.gain", "2");
        spit(file, old);
        try {
            ConfigFile(file).write(properties);
            ADD_FAILURE() << "no exception for " << c.shortName;
        } catch (const json_parser_error& e) {
            EXPECT_EQ(e.message(), "ptree contains data that cannot be represented in JSON format");
            EXPECT_EQ(e.filename(), file);
        }
        EXPECT_EQ(slurp(file), old);
        EXPECT_EQ(entries(dir.path()), Strings{"settings.json"});
    }
}

TEST_F(Config, EmptyParentTextNestsAndReadsBackEmpty) {
    add("cam", "");
    add("cam.gain", "2");
    ConfigFile(file).write(properties);
    EXPECT_EQ(slurp(file), "{\n    \"cam\": {\n        \"gain\": \"2\"\n    }\n}\n");
    setAll("changed");
    EXPECT_EQ(readFrom(slurp(file)), "");
    EXPECT_EQ(text("cam"), "");
    EXPECT_EQ(text("cam.gain"), "2");
}

TEST_F(Config, TextThatCannotBeFormedLeavesTheFileUntouched) {
    int mode = 7; // not among the choices, so it has no text
    properties["mode"] = qn::bindEnumProperty(mode, {{0, "off"}, {1, "on"}});
    spit(file, "old bytes");
    EXPECT_THROW(ConfigFile(file).write(properties), std::out_of_range);
    EXPECT_EQ(slurp(file), "old bytes");
    EXPECT_EQ(entries(dir.path()), Strings{"settings.json"});
}

TEST_F(Config, UnwritablePlacesFailWithTheirTextsAndLeaveNothingBehind) {
    add("rate", "30");
    spit(dir / "plain", "x");
    boost::filesystem::create_directory(dir / "sub");
    const struct {
        std::string path;
        const char* message;
    } cases[] = {
        {dir / "missing/settings.json", "cannot open file"},
        {dir / "plain/settings.json", "cannot open file"},
        {dir / "sub", "cannot open file"},
    };
    for (const auto& c : cases) {
        try {
            ConfigFile(c.path).write(properties);
            ADD_FAILURE() << "no exception for " << c.path;
        } catch (const json_parser_error& e) {
            EXPECT_EQ(e.message(), c.message) << c.path;
            EXPECT_EQ(e.filename(), c.path);
        }
    }
    EXPECT_EQ(entries(dir.path()), (Strings{"plain", "sub"}));
    EXPECT_EQ(entries(dir / "sub"), Strings{});
    EXPECT_EQ(slurp(dir / "plain"), "x");
}

// A file-size limit makes write() fail with EFBIG, as a full disk makes it fail with ENOSPC.
TEST_F(Config, FullDiskFailsWithWriteErrorAndKeepsTheOldFile) {
    add("rate", std::string(4096, 'r'));
    const std::string old = "{\n    \"rate\": \"old\"\n}\n";
    spit(file, old);

    struct rlimit saved {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    const auto previousHandler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = saved;
    small.rlim_cur = 1024;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    std::string message;
    try {
        ConfigFile(file).write(properties);
    } catch (const json_parser_error& e) {
        message = e.message();
    }
    ::setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, previousHandler);

    EXPECT_EQ(message, "write error");
    EXPECT_EQ(slurp(file), old);
    EXPECT_EQ(entries(dir.path()), Strings{"settings.json"});
}

// A real full file system: a 64 KiB tmpfs in a private mount namespace of a child process, filled
// up to 8 KiB short of a 32 KiB file. The child reports by its exit status which check failed.
TEST_F(Config, FullFileSystemFailsWithWriteErrorAndKeepsTheOldFile) {
    add("rate", std::string(32 * 1024, 'r'));
    const std::string small = dir / "small";
    boost::filesystem::create_directory(small);
    const std::string path = small + "/settings.json";
    const std::string old = "{\n    \"rate\": \"old\"\n}\n";

    enum Outcome { kPassed, kNoError, kWrongMessage, kOldFileChanged, kLeftovers, kNoRecovery };
    constexpr int kCannotMount = 77;
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (::unshare(CLONE_NEWNS) != 0 ||
            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=64k") != 0) {
            ::_exit(kCannotMount);
        }
        spit(path, old);
        const std::string filler = small + "/filler";
        {
            std::ofstream out(filler, std::ios::binary);
            const std::string block(1024, 'f');
            while (out.write(block.data(), static_cast<std::streamsize>(block.size()))) {
            }
        }
        const off_t full = static_cast<off_t>(boost::filesystem::file_size(filler));
        if (::truncate(filler.c_str(), full > 8192 ? full - 8192 : 0) != 0) {
            ::_exit(kCannotMount);
        }
        try {
            ConfigFile(path).write(properties);
            ::_exit(kNoError);
        } catch (const json_parser_error& e) {
            if (e.message() != "write error") {
                ::_exit(kWrongMessage);
            }
        }
        if (slurp(path) != old) {
            ::_exit(kOldFileChanged);
        }
        if (entries(small) != Strings{"filler", "settings.json"}) {
            ::_exit(kLeftovers);
        }
        ::unlink(filler.c_str());
        try {
            ConfigFile(path).write(properties);
        } catch (...) {
            ::_exit(kNoRecovery);
        }
        ::_exit(kPassed);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == kCannotMount) {
        GTEST_SKIP() << "no private mount namespace with a tmpfs here";
    }
    const char* const outcomes[] = {
        "passed",           "no error",          "another message than \"write error\"",
        "old file changed", "files left behind", "no write once space was freed"};
    ASSERT_LT(WEXITSTATUS(status), 6);
    EXPECT_EQ(WEXITSTATUS(status), kPassed) << outcomes[WEXITSTATUS(status)];
}

TEST_F(Config, ReplacingKeepsTheModeAndWritesThroughALink) {
    add("rate", "30");
    spit(file, "old");
    ASSERT_EQ(::chmod(file.c_str(), 0640), 0);
    ASSERT_EQ(::symlink("settings.json", (dir / "link.json").c_str()), 0);
    ConfigFile(dir / "link.json").write(properties);

    EXPECT_EQ(slurp(file), "{\n    \"rate\": \"30\"\n}\n");
    struct stat info {};
    ASSERT_EQ(::lstat((dir / "link.json").c_str(), &info), 0);
    EXPECT_TRUE(S_ISLNK(info.st_mode));
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0640u);
    EXPECT_EQ(entries(dir.path()), (Strings{"link.json", "settings.json"}));
}

TEST_F(Config, HostileFilesThrowNamingTheFileAndTouchNothing) {
    add("rate", "untouched");
    std::string binary;
    for (int i = 0; i < 2048; ++i) {
        binary += static_cast<char>((i * 7919) % 256);
    }
    const std::string deepArrays =
        "{\"rate\": " + std::string(100000, '[') + std::string(100000, ']') + "}";
    std::string deepObjects;
    for (int i = 0; i < 100000; ++i) {
        deepObjects += "{\"a\":";
    }
    deepObjects += "1" + std::string(100000, '}');
    const std::string tooDeepByOne = std::string(513, '[') + std::string(513, ']');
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
        try {
            readFrom(files[i]);
            ADD_FAILURE() << "no exception for file " << i;
        } catch (const json_parser_error& e) {
            EXPECT_EQ(e.filename(), file) << i;
            EXPECT_EQ(std::string(e.what()).rfind(file, 0), 0u) << e.what();
        }
        EXPECT_EQ(text("rate"), "untouched") << i;
    }

    try {
        ConfigFile(dir / "absent.json").read(properties);
        ADD_FAILURE() << "no exception for a missing file";
    } catch (const json_parser_error& e) {
        EXPECT_EQ(std::string(e.what()), dir / "absent.json: cannot open file");
    }
}

TEST_F(Config, NestingUpToTheLimitIsRead) {
    add("rate", "");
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
    properties["b.rate"] = qn::bindProperty<int>(rate);
    add("c", "old");
    spit(file, R"({"a": "new", "b": {"rate": "abc"}, "c": "new"})");
    try {
        ConfigFile(file).read(properties);
        FAIL() << "expected std::invalid_argument";
    } catch (const std::invalid_argument& e) {
        EXPECT_EQ(std::string(e.what()), file + ": property \"b.rate\": cannot convert \"abc\" "
                                                "to int: not a decimal integer");
    }
    EXPECT_EQ(text("a"), "new");
    EXPECT_EQ(rate, 1);
    EXPECT_EQ(text("c"), "old");
}

// One failing operating-system call at a time, injected under the configuration file's writes.
struct Fault {
    std::string call;   // "open", "write", "fsync", "close", "linkat" or "rename"
    int error;          // errno of the failing calls; 0 on "write" means a one-byte short write
    int after;          // calls of that kind that succeed before the first failure
    int count;          // how many calls fail from then on
    bool unnamedOnly;   // "open": only the opening of an unnamed file counts
    const char* result; // the exception's message, or nullptr when the write succeeds
};

Fault activeFault;
int faultCalls = 0;

// Whether this call of `call` is to fail; if so, errno is set as the fault says.
bool fails(const char* call) {
    if (activeFault.call != call) {
        return false;
    }
    const int n = faultCalls++;
    if (n < activeFault.after || n >= activeFault.after + activeFault.count) {
        return false;
    }
    errno = activeFault.error;
    return true;
}

int injectedOpen(const char* path, int flags, mode_t mode) {
    const bool counts = !activeFault.unnamedOnly || (flags & O_TMPFILE) == O_TMPFILE;
    return counts && fails("open") ? -1 : ::open(path, flags, mode);
}

ssize_t injectedWrite(int fd, const void* data, std::size_t size) {
    if (fails("write")) {
        return activeFault.error == 0 ? ::write(fd, data, size > 0 ? 1 : 0) : -1;
    }
    return ::write(fd, data, size);
}

int injectedFsync(int fd) { return fails("fsync") ? -1 : ::fsync(fd); }

// Like the kernel's, a failing close still releases the descriptor.
int injectedClose(int fd) {
    const int result = ::close(fd);
    return fails("close") ? -1 : result;
}

int injectedLinkat(int fromDir, const char* from, int toDir, const char* to, int flags) {
    return fails("linkat") ? -1 : ::linkat(fromDir, from, toDir, to, flags);
}

int injectedRename(const char* from, const char* to) {
    return fails("rename") ? -1 : std::rename(from, to);
}

std::size_t openDescriptors() {
    return static_cast<std::size_t>(
        std::distance(boost::filesystem::directory_iterator("/proc/self/fd"),
                      boost::filesystem::directory_iterator()));
}

TEST_F(Config, FailureAtEveryStepOfAWriteKeepsTheOldFileAndLeavesNothing) {
    const Fault faults[] = {
        {"open", EOPNOTSUPP, 0, 1, true, nullptr}, // no unnamed files here: a named one is used
        {"open", EACCES, 0, 2, false, "cannot open file"},
        {"write", ENOSPC, 0, 1, false, "write error"},
        {"write", EIO, 0, 1, false, "write error"},
        {"write", 0, 0, 3, false, nullptr}, // short writes are continued
        {"write", EINTR, 0, 1, false, nullptr},
        {"fsync", EIO, 0, 1, false, "write error"},
        {"linkat", EEXIST, 0, 2, false, nullptr}, // a taken name: the next one is tried
        {"linkat", ENOENT, 0, 1, false, nullptr}, // no /proc: the descriptor is linked instead
        {"linkat", EPERM, 0, 3, false, nullptr},  // cannot be linked: written again, named
        {"linkat", ENOSPC, 0, 2, false, nullptr},
        {"close", EIO, 0, 1, false, "write error"},
        {"rename", EXDEV, 0, 1, false, "write error"},
        {"rename", ENOSPC, 0, 1, false, "write error"},
    };
    add("rate", "30");
    const std::string old = "{\n    \"rate\": \"old\"\n}\n";
    const std::string written = "{\n    \"rate\": \"30\"\n}\n";
    const qn::detail::OsCalls saved = qn::detail::osCalls();
    for (const Fault& fault : faults) {
        const std::string label = fault.call + " " + std::to_string(fault.error);
        spit(file, old);
        activeFault = fault;
        faultCalls = 0;
        qn::detail::osCalls() = {saved.getenv,   saved.readlink, &injectedOpen,   &injectedWrite,
                                 &injectedFsync, &injectedClose, &injectedLinkat, &injectedRename};
        const std::size_t descriptors = openDescriptors();
        std::string message;
        try {
            ConfigFile(file).write(properties);
        } catch (const json_parser_error& e) {
            message = e.message();
        }
        qn::detail::osCalls() = saved;

        EXPECT_GT(faultCalls, fault.after) << label << ": the fault was never reached";
        EXPECT_EQ(message, fault.result ? fault.result : "") << label;
        EXPECT_EQ(slurp(file), fault.result ? old : written) << label;
        EXPECT_EQ(entries(dir.path()), Strings{"settings.json"}) << label;
        EXPECT_EQ(openDescriptors(), descriptors) << label;
    }
}

// A process that died between naming its temporary file and renaming it leaves the file; the
// next write removes it, and leaves alone what live writers and other files own.
TEST_F(Config, TemporariesOfDeadWritersAreRemovedByTheNextWrite) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::_exit(0);
    }
    ASSERT_EQ(::waitpid(child, nullptr, 0), child);
    const std::string dead = std::to_string(child);
    const std::string live = std::to_string(::getpid());
    const Strings left = {
        "other.json.tmp." + dead + ".1",     "settings.json.tmp." + dead + ".",
        "settings.json.tmp." + live + ".99", "settings.json.tmp.notes",
        "settings.json.tmp.x" + dead + ".2",
    };
    for (const auto& name : left) {
        spit(dir / name, "keep");
    }
    spit(dir / ("settings.json.tmp." + dead + ".3"), "partial");
    spit(dir / ("settings.json.tmp." + dead + ".12"), "");

    add("rate", "30");
    ConfigFile(file).write(properties);

    Strings expected = left;
    expected.push_back("settings.json");
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(entries(dir.path()), expected);
    EXPECT_EQ(slurp(file), "{\n    \"rate\": \"30\"\n}\n");
}

// Writers killed at random moments of a loop of writes: the file always holds one complete
// version, and the temporary files they leave are gone after the next write.
TEST_F(Config, KilledWritersLeaveACompleteFileAndNoStrayFiles) {
    std::string value = "small";
    properties["value"] = qn::bindProperty<std::string>(value);
    ConfigFile(file).write(properties);
    const std::string small = slurp(file);
    value = std::string(256 * 1024, 'b');
    ConfigFile(file).write(properties);
    const std::string large = slurp(file);

    auto* completed = static_cast<std::atomic<long>*>(::mmap(nullptr, sizeof(std::atomic<long>),
                                                             PROT_READ | PROT_WRITE,
                                                             MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(completed, MAP_FAILED);
    new (completed) std::atomic<long>(0);

    const int rounds = 150;
    std::mt19937 random(20261223);
    std::uniform_int_distribution<int> delayMicroseconds(0, 5000);
    int roundsWithStrays = 0;
    for (int round = 0; round < rounds; ++round) {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            for (long i = 0; i < 100000; ++i) {
                value = i % 2 ? std::string(256 * 1024, 'b') : "small";
                try {
                    ConfigFile(file).write(properties);
                } catch (...) {
                    ::_exit(1);
                }
                completed->fetch_add(1);
            }
            ::_exit(0);
        }
        ::usleep(static_cast<useconds_t>(delayMicroseconds(random)));
        ::kill(child, SIGKILL);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status)) << "the writer failed or ended before it was killed";

        const std::string contents = slurp(file);
        ASSERT_TRUE(contents == small || contents == large)
            << "round " << round << ": " << contents.size() << " bytes";
        roundsWithStrays += entries(dir.path()).size() > 1 ? 1 : 0;
    }
    const long writes = completed->load();
    ::munmap(completed, sizeof(std::atomic<long>));

    value = "last";
    ConfigFile(file).write(properties);
    EXPECT_EQ(entries(dir.path()), Strings{"settings.json"});
    std::printf("killed %d writers after 0-5 ms: %ld writes completed, %d kills left a temporary "
                "file, none was left after the next write\n",
                rounds, writes, roundsWithStrays);
}

} // namespace
