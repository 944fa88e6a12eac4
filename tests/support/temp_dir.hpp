// A fresh directory for one test, under $QN_TEST_TMPDIR (or /tmp), removed with everything in it.
#pragma once

#include <boost/filesystem.hpp>

#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

namespace qn::test {

class TempDir {
public:
    TempDir() {
        const char* base = std::getenv("QN_TEST_TMPDIR");
        const std::string root = base && *base ? base : "/tmp";
        boost::filesystem::create_directories(root);
        std::string pattern = root + "/qn-XXXXXX";
        std::vector<char> buffer(pattern.begin(), pattern.end());
        buffer.push_back('\0');
        if (!::mkdtemp(buffer.data())) {
            throw std::runtime_error("mkdtemp failed under " + root);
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
    std::string path_;
};

} // namespace qn::test
