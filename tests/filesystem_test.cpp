/*
 * Checks listing, path queries, directory creation, removal and path parsing against real entries
 * on disk. Tests that need the disk build their entries with a stream or POSIX calls in a
 * temporary directory, call the code, then compare strings, flags or exceptions. The listing tests
 * share a fixture that rebuilds the same entries before each test, so they may run in any order.
 * Links matter throughout: a dangling link counts as missing, while links that form a loop are an
 * error. Path parsing is pure string work and uses tables alone.
 */
#include <qn/filesystem.hpp>

#include "expect_throw.hpp"
#include "temp_dir.hpp"

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

namespace qfs = qn::filesystem;
using qn::test::TempDir;
using Strings = std::vector<std::string>;

// The temporary stream is destroyed at the end of the statement, so the one-byte file is flushed
// and closed before the caller goes on. The parent directory must already exist.
void touch(const std::string& path) { std::ofstream(path) << "x"; }

// The target is stored as written and resolved from the link's own directory, so "b.png" means the
// sibling of the link. A failed assertion here returns from this helper only; the calling test
// carries on.
void symlinkTo(const std::string& target, const std::string& link) {
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0) << link;
}

// The directory of the listing examples: regular files, a subdirectory, links, a FIFO.
class Listing : public ::testing::Test {
protected:
    // The names d.png to g.png all fit the PNG filter, so only the kind of entry can keep one out
    // of a listing. Having both b.png and B.png needs a case-sensitive file system.
    void SetUp() override {
        touch(dir / "b.png");
        touch(dir / "a.png");
        touch(dir / "c.txt");
        touch(dir / "B.png");
        ASSERT_EQ(::mkdir((dir / "d.png").c_str(), 0755), 0);
        symlinkTo("b.png", dir / "e.png");
        symlinkTo("missing.png", dir / "f.png");
        ASSERT_EQ(::mkfifo((dir / "g.png").c_str(), 0644), 0);
    }
    TempDir dir;
};

// Byte order puts 'B' (0x42) before 'a' (0x61). The directory d.png, the dangling link f.png and
// the FIFO g.png match the filter but are left out.
TEST_F(Listing, ListsRegularFilesAndLinksToThemSortedByteWise) {
    const std::regex png(".*\\.png");
    EXPECT_EQ(qfs::filesInDirectory(dir.path(), qfs::FileName, png),
              (Strings{"B.png", "a.png", "b.png", "e.png"}));
    EXPECT_EQ(qfs::filesInDirectory(dir.path(), qfs::FullPath, png),
              (Strings{dir / "B.png", dir / "a.png", dir / "b.png", dir / "e.png"}));
    // Results are compared as strings, so the spelling of the separator counts, not just which
    // file is meant.
    EXPECT_EQ(qfs::filesInDirectory(dir.path() + "/", qfs::FullPath, png),
              (Strings{dir / "/B.png", dir / "/a.png", dir / "/b.png", dir / "/e.png"}));
    // Any value other than FullPath gives the bare names.
    EXPECT_EQ(qfs::filesInDirectory(dir.path(), static_cast<qfs::PathType>(7), png),
              (Strings{"B.png", "a.png", "b.png", "e.png"}));
}

TEST_F(Listing, FilterMustMatchTheWholeName) {
    // A search instead of a full match would let "png" and "a" find files. The range [a-c] also
    // shows that case counts: it takes a.png but not B.png.
    const struct {
        const char* filter;
        Strings names;
    } cases[] = {
        {"png", {}},
        {".*png", {"B.png", "a.png", "b.png", "e.png"}},
        {"a", {}},
        {"a\\.png", {"a.png"}},
        {"[a-c]\\..*", {"a.png", "b.png", "c.txt"}},
        {".*", {"B.png", "a.png", "b.png", "c.txt", "e.png"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(qfs::filesInDirectory(dir.path(), qfs::FileName, std::regex(c.filter)), c.names)
            << c.filter;
    }
}

// The results keep the path through the link as the caller gave it, not the directory it resolves
// to.
TEST_F(Listing, DirectoryGivenThroughALinkIsFollowed) {
    TempDir other;
    symlinkTo(dir.path(), other / "link");
    EXPECT_EQ(qfs::filesInDirectory(other / "link", qfs::FullPath, std::regex("a.*")),
              Strings{other / "link/a.png"});
}

// Two links naming each other never resolve, which is a different failure from a missing target:
// f.png is skipped, these throw. The filter ".*" accepts both names, so it cannot hide them.
TEST_F(Listing, EntryThatCannotBeQueriedThrowsFilesystemError) {
    symlinkTo("loop2", dir / "loop1");
    symlinkTo("loop1", dir / "loop2");
    EXPECT_THROW(qfs::filesInDirectory(dir.path(), qfs::FileName, std::regex(".*")),
                 boost::filesystem::filesystem_error);
}

TEST(FilesInDirectory, NonDirectoryThrowsInvalidArgumentNamingIt) {
    TempDir dir;
    touch(dir / "file");
    symlinkTo("file", dir / "link");
    // The list's type is deduced, so its elements must all be std::string; a plain "" would not
    // compile here. For the empty path the expected message starts with the space.
    for (const std::string& path : {dir / "file", dir / "missing", dir / "link", std::string()}) {
        EXPECT_THROW_MSG(qfs::filesInDirectory(path, qfs::FileName, std::regex(".*")),
                         std::invalid_argument, path + " is not a directory.");
    }
}

TEST(PathTests, FollowLinksAndAnswerFalseForMissingPaths) {
    TempDir dir;
    touch(dir / "file");
    ASSERT_EQ(::mkdir((dir / "sub").c_str(), 0755), 0);
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0644), 0);
    symlinkTo("file", dir / "to-file");
    symlinkTo("sub", dir / "to-sub");
    symlinkTo("nowhere", dir / "dangling");
    // A FIFO exists yet is neither file nor directory. A path below a regular file, "file/child",
    // counts as missing rather than as an error.
    const struct {
        std::string path;
        bool exists, isFile, isDirectory;
    } cases[] = {
        {dir / "file", true, true, false},
        {dir / "sub", true, false, true},
        {dir / "fifo", true, false, false},
        {dir / "to-file", true, true, false},
        {dir / "to-sub", true, false, true},
        {dir / "dangling", false, false, false},
        {dir / "missing", false, false, false},
        {dir / "file/child", false, false, false},
        {"", false, false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(qfs::exists(c.path), c.exists) << c.path;
        EXPECT_EQ(qfs::isFile(c.path), c.isFile) << c.path;
        EXPECT_EQ(qfs::isDirectory(c.path), c.isDirectory) << c.path;
    }
}

TEST(PathTests, OtherQueryFailuresThrowNamingThePath) {
    TempDir dir;
    symlinkTo("loop2", dir / "loop1");
    symlinkTo("loop1", dir / "loop2");
    // 5000 characters exceed the usual limit of 255 for one name, so the query fails for a reason
    // other than a missing entry.
    const std::string tooLong(5000, 'n');
    for (const std::string& path : {dir / "loop1", tooLong}) {
        for (auto test : {&qfs::exists, &qfs::isFile, &qfs::isDirectory}) {
            // Catching by hand, where EXPECT_THROW would do for the type alone, gives access to
            // the path stored in the exception. An exception of another type escapes and fails the
            // test.
            try {
                test(path);
                ADD_FAILURE() << "no exception for " << path.substr(0, 80);
            } catch (const boost::filesystem::filesystem_error& e) {
                EXPECT_EQ(e.path1().string(), path);
            }
        }
    }
}

TEST(CreateDirectory, CreatesEveryMissingParentAndReportsWhetherItDid) {
    TempDir dir;
    EXPECT_TRUE(qfs::createDirectory(dir / "a/b/c"));
    EXPECT_TRUE(qfs::isDirectory(dir / "a/b/c"));
    EXPECT_FALSE(qfs::createDirectory(dir / "a/b/c"));
    // "a" was made as a parent by the first call, so it counts as already there.
    EXPECT_FALSE(qfs::createDirectory(dir / "a"));
    EXPECT_TRUE(qfs::isDirectory(dir / "a/b/c"));
}

TEST(CreateDirectory, FailuresThrowFilesystemError) {
    TempDir dir;
    touch(dir / "file");
    for (const std::string& path : {std::string(), dir / "file", dir / "file/sub"}) {
        EXPECT_THROW(qfs::createDirectory(path), boost::filesystem::filesystem_error) << path;
    }
    // The failed calls must not have replaced the file that stood in their way.
    EXPECT_TRUE(qfs::isFile(dir / "file"));
}

TEST(RemoveAll, RemovesTreesAndLinksButNotLinkTargets) {
    TempDir dir;
    EXPECT_FALSE(qfs::removeAll(dir / "missing"));

    ASSERT_TRUE(qfs::createDirectory(dir / "tree/a/b"));
    touch(dir / "tree/a/b/file");
    touch(dir / "tree/top");
    EXPECT_TRUE(qfs::removeAll(dir / "tree"));
    EXPECT_FALSE(qfs::exists(dir / "tree"));

    ASSERT_TRUE(qfs::createDirectory(dir / "target"));
    touch(dir / "target/kept");
    symlinkTo("target", dir / "link");
    EXPECT_TRUE(qfs::removeAll(dir / "link"));
    // The link itself is queried, because exists() follows links and would also answer false if
    // the target had been deleted and the link left behind.
    EXPECT_EQ(boost::filesystem::symlink_status(dir / "link").type(),
              boost::filesystem::file_not_found);
    EXPECT_TRUE(qfs::isFile(dir / "target/kept"));
}

TEST(PathParts, ParseWithoutLookingAtTheDisk) {
    // In every row basename plus extension gives the filename. The split is at the last dot, so
    // "b.tar.gz" becomes "b.tar" and ".gz", and ".profile" is all extension; "." and ".." are not
    // split. A trailing slash makes the filename "." and leaves "/a/b" as the directory.
    const struct {
        const char* path;
        const char* filename;
        const char* directory;
        const char* basename;
        const char* extension;
    } cases[] = {
        {"/a/b.txt", "b.txt", "/a", "b", ".txt"},
        {"/a/b/", ".", "/a/b", ".", ""},
        {"/", "/", "", "/", ""},
        {"", "", "", "", ""},
        {"b.txt", "b.txt", "", "b", ".txt"},
        {"/a/b.tar.gz", "b.tar.gz", "/a", "b.tar", ".gz"},
        {"/a/.profile", ".profile", "/a", "", ".profile"},
        {"/a/b", "b", "/a", "b", ""},
        {"/a/b.", "b.", "/a", "b", "."},
        {"/a/..", "..", "/a", "..", ""},
        {"/a/.", ".", "/a", ".", ""},
        {"no/such/dir/x.y", "x.y", "no/such/dir", "x", ".y"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(qfs::filename(c.path), c.filename) << c.path;
        EXPECT_EQ(qfs::directory(c.path), c.directory) << c.path;
        EXPECT_EQ(qfs::basename(c.path), c.basename) << c.path;
        EXPECT_EQ(qfs::extension(c.path), c.extension) << c.path;
    }
}

} // namespace
