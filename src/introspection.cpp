/*
 * Turns the inspection switches of a parsed command line into one choice, diverts standard output
 * while such an inspection runs, and writes numbered drawings of the tree to files. The switches
 * are declared on the parser first, and requestedInspection() then reads them from that same
 * parser. The drawings are independent of the switches: an environment variable names their
 * directory, and an atomic counter keeps the names of concurrent writers apart.
 */
#include "introspection.hpp"

#include "atomic_file.hpp"
#include "directories.hpp"
#include "os_calls.hpp"

#include <qn/log.hpp>

#include <cstdio>
#include <ctime>
#include <exception>
#include <iostream>
#include <stdexcept>
#include <vector>

namespace qn::detail {

namespace {

const char* const kDescribe = "describe";
const char* const kCheckConfig = "check-config";
const char* const kWriteConfig = "write-config";

} // namespace

void declareInspectionSwitches(CmdLineParser& parser) {
    parser.registerOptionalValue(kDescribe, "table", "format",
                                 "print the tree, its settings and connections after loading "
                                 "them, then exit (format: table or json)");
    parser.registerSwitch(kCheckConfig, "load the configuration file and the command line with "
                                        "strict checking, report every problem, write nothing "
                                        "and exit (status 0 only when clean)");
    parser.registerSwitch(kWriteConfig, "save the configuration file with the command line "
                                        "applied, then exit");
}

Inspection requestedInspection(const CmdLineParser& parser) {
    std::vector<std::string> given;
    for (const char* name : {kDescribe, kCheckConfig, kWriteConfig}) {
        if (parser.given(name)) {
            given.push_back(std::string("--") + name);
        }
    }
    // Checked before the format is read, so a bad format next to a second switch is refused for
    // the two switches. With describe and check-config the text ends in "--describe,
    // --check-config".
    if (given.size() > 1) {
        std::string names;
        for (const std::string& name : given) {
            names += (names.empty() ? "" : ", ") + name;
        }
        throw std::invalid_argument("give only one of " + names);
    }
    if (parser.given(kCheckConfig)) {
        return Inspection::CheckConfig;
    }
    if (parser.given(kWriteConfig)) {
        return Inspection::WriteConfig;
    }
    if (!parser.given(kDescribe)) {
        return Inspection::None;
    }
    const std::string format = parser.text(kDescribe);
    if (format == "table") {
        return Inspection::DescribeTable;
    }
    if (format == "json") {
        return Inspection::DescribeJson;
    }
    throw std::invalid_argument("option --describe: \"" + format +
                                "\" is not a format: table or json");
}

ProgressToStandardError::ProgressToStandardError(bool active) {
    if (active) {
        // Text already buffered belongs to the real standard output, so it is flushed before the
        // buffers are swapped.
        std::cout.flush();
        saved_ = std::cout.rdbuf(std::cerr.rdbuf());
    }
}

ProgressToStandardError::~ProgressToStandardError() {
    // Null means nothing was diverted; passing it to rdbuf() would leave std::cout without a
    // buffer and in a failed state.
    if (saved_ != nullptr) {
        std::cout.flush();
        std::cout.rdbuf(saved_);
    }
}

DotDumps::DotDumps() {
    const char* directory = osCalls().getenv(kVariable);
    // getenv() gives null for an unset variable, and a std::string must not be built from null.
    directory_ = directory != nullptr ? directory : "";
}

void DotDumps::write(const TreeDescription& tree, const std::string& state) {
    // The first drawing gets number 1. Taking the number in one atomic step keeps names distinct
    // even when two threads write within the same microsecond.
    const unsigned sequence = ++sequence_;
    const std::string path =
        directory_ + "/" + dotFileName(std::chrono::system_clock::now(), sequence, state);
    try {
        createMissingDirectories(directory_);
        replaceFile(path, toDot(tree));
    } catch (const std::exception& e) {
        logLine(LogKind::Warning, std::string("cannot write the drawing of the tree: ") + e.what());
    }
}

std::string dotFileName(std::chrono::system_clock::time_point time, unsigned sequence,
                        const std::string& state) {
    using namespace std::chrono;
    // Seconds and fraction both come from this one value, so they cannot disagree. For 1250000
    // microseconds, sequence 3 and state "running", the name is
    // "19700101T000001.250000Z-003-running.dot".
    const auto sinceEpoch = duration_cast<microseconds>(time.time_since_epoch());
    const std::time_t seconds =
        static_cast<std::time_t>(duration_cast<std::chrono::seconds>(sinceEpoch).count());
    std::tm utc{};
    ::gmtime_r(&seconds, &utc);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%S", &utc);
    char rest[64];
    std::snprintf(rest, sizeof rest, ".%06ldZ-%03u-",
                  static_cast<long>(sinceEpoch.count() % 1000000), sequence);
    return stamp + std::string(rest) + state + ".dot";
}

} // namespace qn::detail
