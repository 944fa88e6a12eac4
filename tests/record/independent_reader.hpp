// Runs the independent MCAP reader (tests/record/js/check.mjs under Node.js) on a file and
// returns what it found, so a test can compare it with what it wrote.
#pragma once

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace qn::test {

/// Whether Node.js is on the path; the tests that need it skip, saying so, when it is not.
inline bool haveNode() { return std::system("command -v node >/dev/null 2>&1") == 0; }

#define QN_SKIP_WITHOUT_NODE()                                                                     \
    if (!qn::test::haveNode()) {                                                                   \
        GTEST_SKIP() << "node is not installed: the independent MCAP reader cannot run";           \
    }

/// The reader's document for `file` (`stream`: the streaming reader alone), or a document with
/// "error" holding its standard error when it refused the file.
inline nlohmann::json independentRead(const std::string& file, bool stream = false) {
    if (std::FILE* installed =
            std::fopen(QN_RECORD_JS_DIR "/node_modules/@mcap/core/package.json", "r")) {
        std::fclose(installed);
    } else {
        return {{"error", "the independent reader's npm packages are not installed in "
                          "tests/record/js: run make deps"}};
    }
    const std::string errors = file + ".check-errors";
    const std::string command = std::string("node ") + QN_RECORD_JS_DIR + "/check.mjs " +
                                (stream ? "--stream " : "") + "'" + file + "' 2>'" + errors + "'";
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return {{"error", "cannot run node"}};
    }
    char buffer[65536];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) {
        out.append(buffer, n);
    }
    const int status = ::pclose(pipe);
    if (status != 0) {
        std::string text;
        if (FILE* e = std::fopen(errors.c_str(), "r")) {
            while ((n = std::fread(buffer, 1, sizeof buffer, e)) > 0) {
                text.append(buffer, n);
            }
            std::fclose(e);
        }
        std::remove(errors.c_str());
        return {{"error", text.empty() ? "check.mjs failed" : text}};
    }
    std::remove(errors.c_str());
    return nlohmann::json::parse(out);
}

} // namespace qn::test
