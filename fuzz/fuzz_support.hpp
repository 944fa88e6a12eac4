// What the fuzz targets share: failing a check so that libFuzzer keeps the input, and keeping the
// library's lines on standard output out of the run's log.
#pragma once

#include <errno.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

namespace qn::fuzz {

/// Reports a promise the library broke on this input and aborts: libFuzzer records a crash and
/// saves the input.
[[noreturn]] inline void fail(const std::string& what) {
    std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, what.c_str());
    std::abort();
}

/// Standard output goes to `buffer` while the object lives; restored before the stream is flushed
/// for the last time at exit.
template <typename Buffer>
struct Silenced {
    Silenced() : previous(std::cout.rdbuf(&buffer)) {}
    ~Silenced() { std::cout.rdbuf(previous); }
    Silenced(const Silenced&) = delete;
    Silenced& operator=(const Silenced&) = delete;

    Buffer buffer;
    std::streambuf* previous;
};

} // namespace qn::fuzz
