// Standard streams in tests: a stream sent elsewhere while an object lives, or collected into a
// string (the library's progress lines, a report printed on std::cout).
#pragma once

#include <iostream>
#include <sstream>
#include <streambuf>
#include <string>
#include <vector>

namespace qn::test {

// Sends what `stream` is given to `target` while alive, then gives it back its own buffer.
// `target` may be null: the stream then writes nowhere (and is in a failed state meanwhile).
// Also for the child of a death test, whose standard output the test cannot see:
// `const qn::test::StreamRedirect toErr(std::cout, std::cerr.rdbuf());`.
class StreamRedirect {
public:
    StreamRedirect(std::ostream& stream, std::streambuf* target)
        : stream_(stream), previous_(stream.rdbuf(target)) {}
    ~StreamRedirect() { stream_.rdbuf(previous_); }
    StreamRedirect(const StreamRedirect&) = delete;
    StreamRedirect& operator=(const StreamRedirect&) = delete;

private:
    std::ostream& stream_;
    std::streambuf* previous_;
};

// Collects what `stream` (std::cout unless named) is given while alive.
class StreamCapture {
public:
    explicit StreamCapture(std::ostream& stream = std::cout) : redirect_(stream, buffer_.rdbuf()) {}

    std::string text() const { return buffer_.str(); }
    // Forgets what was collected so far.
    void clear() { buffer_.str({}); }
    // The text cut at its line ends, without them.
    std::vector<std::string> lines() const {
        std::vector<std::string> result;
        std::istringstream in(buffer_.str());
        for (std::string line; std::getline(in, line);) {
            result.push_back(line);
        }
        return result;
    }

private:
    std::ostringstream buffer_;
    StreamRedirect redirect_;
};

} // namespace qn::test
