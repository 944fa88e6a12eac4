/*
 * Checks which locations whyNoConfigDirectory accepts or refuses for a settings file, and what
 * makeConfigDirectory leaves on disk. The fixture replaces getenv in the osCalls() table with a
 * function that answers from a static map, so a test chooses HOME and XDG_CONFIG_HOME itself and
 * points them into its temporary directory. SetUp has to save the table before changing it, since
 * TearDown restores that copy. Refusals are compared as whole sentences, creation by file modes
 * and by the thrown message.
 */
#include "config_directory.hpp"

#include "expect_throw.hpp"
#include "os_calls.hpp"
#include "temp_dir.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <map>
#include <string>

namespace {

using qn::detail::makeConfigDirectory;
using qn::detail::RunFailure;
using qn::detail::whyNoConfigDirectory;

// The environment of one test, through the operating-system seam; the real one comes back after.
class ConfigDirectory : public ::testing::Test {
protected:
    void SetUp() override {
        saved_ = qn::detail::osCalls();
        environment.clear();
        // A name missing from the map gives null, as getenv does for an unset variable, while one
        // mapped to "" gives an empty string. The pointer leads into the map's own string and
        // holds only until that entry is changed or erased.
        qn::detail::osCalls().getenv = [](const char* name) -> const char* {
            auto it = environment.find(name);
            return it == environment.end() ? nullptr : it->second.c_str();
        };
        boost::filesystem::create_directories(dir / "home");
        boost::filesystem::create_directories(dir / "config");
    }
    void TearDown() override { qn::detail::osCalls() = saved_; }

    // Static so that the lambda in SetUp, which captures nothing, can reach it. The tests of this
    // fixture share it, hence the clearing in SetUp.
    static inline std::map<std::string, std::string> environment;
    qn::test::TempDir dir;

private:
    qn::detail::OsCalls saved_{};
};

struct Case {
    const char* what;
    std::map<std::string, std::string> environment; // "<dir>" stands for the test's directory
    std::string file;
    // Empty when the directory exists or may be made.
    std::string reason;
};

std::string placed(std::string text, const std::string& dir) {
    // Searches from the start after each replacement, so both marks in the "homework" reason are
    // filled in. It ends only if `dir` does not itself contain the mark.
    for (std::size_t at; (at = text.find("<dir>")) != std::string::npos;) {
        text.replace(at, 5, dir);
    }
    return text;
}

TEST_F(ConfigDirectory, MakesLevelsOnlyBelowAnExistingHomeOrConfigurationDirectory) {
    const Case cases[] = {
        {"the directory exists", {}, "<dir>/home/x.json", ""},
        {"below the home directory", {{"HOME", "<dir>/home"}}, "<dir>/home/.config/q/x.json", ""},
        {"below the configuration directory",
         {{"XDG_CONFIG_HOME", "<dir>/config"}},
         "<dir>/config/q/x.json",
         ""},
        {"a home named with dots and slashes",
         {{"HOME", "<dir>//home/./"}},
         "<dir>/home/../home/.config/x.json",
         ""},
        {"HOME unset", {}, "//.config/qn-none/x.json", "HOME is not set"},
        {"HOME empty", {{"HOME", ""}}, "/.config/qn-none/x.json", "HOME is not set"},
        {"HOME the root directory",
         {{"HOME", "/"}},
         "/.config/qn-none/x.json",
         R"(HOME is "/", which names no directory below the root)"},
        {"HOME relative",
         {{"HOME", "home"}},
         "<dir>/none/x.json",
         R"(HOME is "home", which names no directory below the root)"},
        {"a home that does not exist",
         {{"HOME", "<dir>/gone"}},
         "<dir>/gone/.config/q/x.json",
         "the home directory <dir>/gone does not exist"},
        {"a configuration directory that does not exist",
         {{"HOME", "<dir>/home"}, {"XDG_CONFIG_HOME", "<dir>/gone"}},
         "<dir>/gone/q/x.json",
         "the configuration directory <dir>/gone does not exist"},
        {"beside the home directory, by its name's prefix",
         {{"HOME", "<dir>/home"}},
         "<dir>/homework/x.json",
         "<dir>/homework does not exist and is not below the home directory <dir>/home"},
        {"out of the home directory by ..",
         {{"HOME", "<dir>/home"}},
         "<dir>/home/../elsewhere/x.json",
         "<dir>/home/../elsewhere does not exist and is not below the home directory <dir>/home"},
    };
    for (const Case& c : cases) {
        // The loop below only adds or overwrites, so without this an XDG_CONFIG_HOME from one case
        // would still be set in the next.
        environment.clear();
        for (const auto& [name, value] : c.environment) {
            environment[name] = placed(value, dir.path());
        }
        EXPECT_EQ(whyNoConfigDirectory(placed(c.file, dir.path())), placed(c.reason, dir.path()))
            << c.what;
    }
}

TEST_F(ConfigDirectory, MakesEachMissingLevelForItsOwnerAlone) {
    environment["HOME"] = dir / "home";
    makeConfigDirectory(dir / "home/.config/q/x.json");
    for (const char* level : {"home/.config", "home/.config/q"}) {
        struct stat info {};
        ASSERT_EQ(stat((dir / level).c_str(), &info), 0) << level;
        // The mask drops the file type but keeps the set-id and sticky bits, so the mode must be
        // 0700 exactly.
        EXPECT_EQ(info.st_mode & 07777, 0700u) << level;
    }
    struct stat home {};
    ASSERT_EQ(stat((dir / "home").c_str(), &home), 0);
    EXPECT_NE(home.st_mode & 07777, 0700u); // what existed is left as it was
}

TEST_F(ConfigDirectory, AFailureNamesTheLevelAndTheSystemsReason) {
    // A regular file where a directory is needed makes the system answer ENOTDIR, whose text ends
    // the message.
    std::ofstream(dir / "home/file") << "in the way";
    EXPECT_THROW_MSG(makeConfigDirectory(dir / "home/file/q/x.json"), RunFailure,
                     "cannot create the directory " + (dir / "home/file/q") + ": Not a directory");
}

} // namespace
