// The application's opt-in switches that show the tree and its settings, and the drawings of
// the tree at each state change (internal to the library).
#pragma once

#include "cmdlineparser.hpp"

#include <qn/describe.hpp>

#include <atomic>
#include <chrono>
#include <streambuf>
#include <string>

namespace qn::detail {

// What the command line asks the application to do, in place of running, once the properties
// are loaded.
enum class Inspection { None, DescribeTable, DescribeJson, CheckConfig, WriteConfig };

// Declares "describe" (with the optional value "table" or "json"), "check-config" and
// "write-config".
void declareInspectionSwitches(CmdLineParser& parser);

// The inspection the parsed command line asks for. Throws std::invalid_argument naming the
// text for a format of "describe" that is neither "table" nor "json", and naming the switches
// when more than one is given.
Inspection requestedInspection(const CmdLineParser& parser);

// While it lives (and is active), what the library writes to the standard output goes to the
// standard error stream, so that an inspection's document is all its standard output carries.
// Made and destroyed on the controlling thread, before the tree runs threads that print.
class ProgressToStandardError {
public:
    explicit ProgressToStandardError(bool active);
    ~ProgressToStandardError();
    ProgressToStandardError(const ProgressToStandardError&) = delete;
    ProgressToStandardError& operator=(const ProgressToStandardError&) = delete;

private:
    std::streambuf* saved_ = nullptr;
};

// Writes a Graphviz drawing of the tree into one directory at each state change, each into a
// file of its own named by the time, a sequence number and the state. Any thread may write.
class DotDumps {
public:
    // The variable naming the directory; unset or empty writes nothing.
    static constexpr const char* kVariable = "QN_DOT_DIR";

    // The directory from the environment, read once.
    DotDumps();

    bool enabled() const { return !directory_.empty(); }
    // Writes the drawing of `tree` for the state named `state`, creating the directory first
    // when it is missing. A failure is reported as a warning line and changes nothing else:
    // drawing is a help for people and must not stop the program.
    void write(const TreeDescription& tree, const std::string& state);

private:
    std::string directory_;
    std::atomic<unsigned> sequence_{0};
};

// "<UTC date>T<time>.<microseconds>Z-<sequence>-<state>.dot", such as
// "20261224T091500.250000Z-003-running.dot", so that names sort in the order of writing.
std::string dotFileName(std::chrono::system_clock::time_point time, unsigned sequence,
                        const std::string& state);

} // namespace qn::detail
