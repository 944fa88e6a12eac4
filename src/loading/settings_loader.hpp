// The road of one setting: the command line and the configuration file read once into one
// input model, a check pass that finds every problem in it, and an apply pass that loads it into
// the tree and records where each value came from (internal to the library).
#pragma once

#include "cmdlineparser.hpp"
#include "configfile.hpp"
#include "introspection.hpp"
#include "load_record.hpp"
#include "strict_loading.hpp"

#include <qn/extension.hpp>
#include <qn/node.hpp>
#include <qn/property.hpp>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qn::detail {

// What the loading works on and what it is asked to do.
struct LoadingSetup {
    int argc;
    char** argv;
    NodeBase& root;
    PropertyBase& config;
    bool introspection; // the inspection switches and the explaining help
    bool strict;        // check the whole input before applying any of it
    const std::vector<std::unique_ptr<ApplicationExtension>>* extensions;
};

// One loading: constructed, it declares every option; each step below is taken at most once,
// in this order. Not locked: on the controlling thread.
class SettingsLoader {
public:
    explicit SettingsLoader(const LoadingSetup& setup);

    // Parses the command line once, into the options and switches it gives and its stray
    // words. Unless the input is to be checked (strict loading, or "--check-config" typed out)
    // a line the plain parser refuses throws that parser's own exception, exactly as it would
    // (an undeclared option, one without its value, given twice, ambiguous); nothing is set.
    void readCommandLine();
    // The inspection the command line asks for (none when it asks for the help); throws
    // std::invalid_argument for two of them or an unknown format. "--check-config" makes the
    // loading strict.
    Inspection inspection();
    bool helpRequested() const;
    // The plain help, or with introspection the explaining one.
    void printHelp() const;

    // The check pass: every problem of the command line and of the configuration file it names
    // (else `configPath`), one line each; empty for a clean input. A regular file is read here,
    // once, and the apply pass uses what was read.
    std::vector<std::string> check(const std::string& configPath);
    // Throws std::invalid_argument listing every problem of check(), one per line, when the
    // loading is strict and there is one; does nothing otherwise.
    void refuseProblems(const std::string& configPath);

    // The apply pass: the configuration property from the command line; the file read (or,
    // missing, written from the values as they are, unless `writeMissing` is false); the
    // command line applied over it; `record` filled as it goes. `configPath` is the
    // application's path, which the configuration property sets.
    void apply(const std::string& configPath, LoadRecord& record, bool writeMissing,
               bool createDirectories);

    // Whether the input is checked before it is applied: strict loading, "--check-config".
    bool strict() const { return strict_; }
    // After apply(), for a strict loading: throws std::invalid_argument listing what the nodes'
    // settings checks find (settingsProblems), one per line, when they find anything.
    void refuseSettingsProblems() const;

    // Each extension's options that the command line gave, in registration order.
    std::vector<ApplicationExtension::Given> extensionValues() const;

private:
    LoadingSetup setup_;
    CmdLineParser parser_;
    std::vector<CmdLineParser::Stray> strays_;
    // The parser's own refusal of the line, as strict loading reports it; empty when it parsed.
    std::string parseProblem_;
    bool strict_;
    // The configuration file as the check read it, and the path it was read from.
    std::optional<FileReading> file_;
    std::string filePath_;
    // The names each extension declared, in registration order, each with whether it is a
    // switch.
    std::vector<std::vector<std::pair<std::string, bool>>> extensionOptions_;
};

// What the settings checks of the nodes of the tree find, in the order of the walk (each node
// before its children), as the nodes word it.
std::vector<std::string> settingsProblems(const NodeBase& root);

// "loading config file <path>..." and the root's own properties read from the file; from
// `reading` when given (what the check read), else from the file itself. `record`, when given,
// files each property the file set.
void readConfigFile(const std::string& path, NodeBase& root, LoadRecord* record,
                    const FileReading* reading = nullptr);
// "writing config file <path>..." and the root's own properties written to it.
void writeConfigFile(const std::string& path, const NodeBase& root);

} // namespace qn::detail
