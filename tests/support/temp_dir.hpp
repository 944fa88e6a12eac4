// A fresh directory for one test, fuzzer or benchmark, removed with everything in it. It is made
// under $QN_TEST_TMPDIR (the test suite's own folder in the build tree), else under $TMPDIR, else
// under /tmp.
#pragma once

#include <boost/filesystem.hpp>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

namespace qn::test {

class TempDir {
public:
    TempDir() {
        const std::string root = baseDirectory();
        boost::filesystem::create_directories(root);
        std::string pattern = root + "/qn-XXXXXX";
        std::vector<char> buffer(pattern.begin(), pattern.end());
        buffer.push_back('\0');
        if (!::mkdtemp(buffer.data())) {
            const int error = errno;
            throw std::runtime_error("cannot create a temporary directory under " + root + ": " +
                                     std::strerror(error));
        }
        path_ = buffer.data();
    }
    ~TempDir() {
        boost::system::error_code ignored;
        boost::filesystem::remove_all(path_, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
    static std::string baseDirectory() {
        for (const char* variable : {"QN_TEST_TMPDIR", "TMPDIR"}) {
            const char* value = std::getenv(variable);
            if (value != nullptr && *value != '\0') {
                return value;
            }
        }
        return "/tmp";
    }

    std::string path_;
};

} // namespace qn::test
