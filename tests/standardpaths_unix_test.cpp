/*
 * Checks how the home, data, config, cache and executable paths are derived from environment
 * variables and the /proc/self/exe link. Most tests swap entries in the shared table returned by
 * osCalls(), so they depend on neither the user's environment nor the real link. The last test
 * uses the real calls and therefore needs the fixture to have restored the table.
 */
#include <qn/standardpaths.hpp>

#include "environment.hpp"
#include "os_calls.hpp"

#include <qn/filesystem.hpp>

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <string>

namespace {

namespace qfs = qn::filesystem;
using qn::detail::OsCalls;
using qn::detail::osCalls;

// Replaces the operating-system calls for one test and puts the real ones back afterwards.
class FakeOs : public ::testing::Test {
protected:
    void SetUp() override {
        // The real calls must be saved before any entry is replaced. TearDown puts the whole table
        // back, which also undoes a readlink set by a single test.
        saved_ = osCalls();
        environment.clear();
        reads.clear();
        osCalls().getenv = [](const char* name) -> const char* {
            ++reads[name];
            auto it = environment.find(name);
            // A variable set to "" gives a pointer to an empty string, not null, so the tests can
            // tell empty from unset.
            return it == environment.end() ? nullptr : it->second.c_str();
        };
    }
    void TearDown() override { osCalls() = saved_; }

    // Static because the fake getenv captures nothing; SetUp clears both maps so nothing carries
    // over between tests.
    static inline std::map<std::string, std::string> environment;
    static inline std::map<std::string, int> reads;

private:
    OsCalls saved_{};
};

TEST_F(FakeOs, HomeFallsBackToTheRootDirectory) {
    EXPECT_EQ(qfs::homeDirectory(), "/");
    environment["HOME"] = "/home/u";
    EXPECT_EQ(qfs::homeDirectory(), "/home/u");
    environment["HOME"] = "";
    EXPECT_EQ(qfs::homeDirectory(), "");
}

TEST_F(FakeOs, XdgVariablesWinWheneverTheyAreSetEvenEmpty) {
    using Getter = std::string (*)();
    const struct {
        const char* variable;
        Getter directory;
        const char* suffix;
    } kinds[] = {
        {"XDG_DATA_HOME", &qfs::dataDirectory, "/.local/share"},
        {"XDG_CONFIG_HOME", &qfs::configDirectory, "/.config"},
        {"XDG_CACHE_HOME", &qfs::cacheDirectory, "/.cache"},
    };
    for (const auto& kind : kinds) {
        SCOPED_TRACE(kind.variable);
        environment.clear();
        EXPECT_EQ(kind.directory(), std::string("/") + kind.suffix); // unset HOME doubles the "/"
        environment["HOME"] = "/home/u";
        EXPECT_EQ(kind.directory(), std::string("/home/u") + kind.suffix);
        environment["HOME"] = "/home/u/";
        EXPECT_EQ(kind.directory(), std::string("/home/u/") + kind.suffix);
        environment[kind.variable] = "/tmp/xdg";
        // Counting restarts here, so the numbers below cover one call: the variable is read once
        // and HOME not at all.
        reads.clear();
        EXPECT_EQ(kind.directory(), "/tmp/xdg");
        EXPECT_EQ(reads[kind.variable], 1);
        EXPECT_EQ(reads["HOME"], 0);
        environment[kind.variable] = "";
        EXPECT_EQ(kind.directory(), "");
    }
}

TEST_F(FakeOs, UnreadableExecutableLinkGivesEmptyPaths) {
    osCalls().readlink = [](const char*, char*, std::size_t) -> ssize_t { return -1; };
    EXPECT_EQ(qfs::executablePath(), "");
    EXPECT_EQ(qfs::executableDirectory(), "");
}

TEST_F(FakeOs, LongExecutableLinkIsCutToItsFirst1023Bytes) {
    static std::string askedPath;
    static std::size_t askedSize;
    osCalls().readlink = [](const char* path, char* buffer, std::size_t size) -> ssize_t {
        askedPath = path;
        askedSize = size;
        for (std::size_t i = 0; i < size; ++i) {
            buffer[i] = i == 0 ? '/' : 'x';
        }
        // The fake fills the whole buffer and writes no terminator, as readlink does. The result
        // is one "/" and 1022 "x", 1023 bytes in all.
        return static_cast<ssize_t>(size);
    };
    const std::string path = qfs::executablePath();
    EXPECT_EQ(askedPath, "/proc/self/exe");
    EXPECT_EQ(askedSize, 1023u);
    EXPECT_EQ(path, "/" + std::string(1022, 'x'));
    EXPECT_EQ(qfs::executableDirectory(), "/");
}

TEST(StandardPaths, ReadTheRealEnvironmentAndProc) {
    {
        const qn::test::ScopedVariable cache("XDG_CACHE_HOME", "/tmp/qn-cache");
        EXPECT_EQ(qfs::cacheDirectory(), "/tmp/qn-cache");
    }
    {
        const qn::test::ScopedVariable cache("XDG_CACHE_HOME", std::nullopt);
        EXPECT_EQ(qfs::cacheDirectory(), qfs::homeDirectory() + "/.cache");
    }

    // This ties the test to the name of its executable; renaming the build target breaks it.
    EXPECT_EQ(qfs::filename(qfs::executablePath()), "standardpaths_unix_test");
    EXPECT_EQ(qfs::executableDirectory(), qfs::directory(qfs::executablePath()));
    EXPECT_TRUE(qfs::isFile(qfs::executablePath()));
}

} // namespace
