#include "loading/settings_loader.hpp"

#include "config_directory.hpp"
#include "strict_loading.hpp"
#include "tree_walk.hpp"

#include <qn/log.hpp>

#include <boost/program_options/errors.hpp>

#include <cstddef>
#include <exception>
#include <new>
#include <stdexcept>
#include <utility>

namespace qn::detail {

namespace {

// Calls `parse` with the arguments. The parser skips argv[0]; a vector without even that has no
// words to parse.
template <typename Parse>
void withArguments(int argc, char** argv, Parse parse) {
    if (argc >= 1 && argv != nullptr) {
        parse(argc, argv);
    } else {
        char programName[] = "";
        char* noArguments[] = {programName, nullptr};
        parse(1, noArguments);
    }
}

// Whether the command line holds the switch `word` before any "--".
bool holdsSwitch(int argc, char** argv, const std::string& word) {
    for (int i = 1; argv != nullptr && i < argc && argv[i] != nullptr; ++i) {
        const std::string argument = argv[i];
        if (argument == "--") {
            return false;
        }
        if (argument == word) {
            return true;
        }
    }
    return false;
}

} // namespace

SettingsLoader::SettingsLoader(const LoadingSetup& setup) : setup_(setup), strict_(setup.strict) {
    // "help" first, then "config", the inspection switches, the extensions' options, and every
    // property of the tree: the order the help lists them in.
    parser_.registerProperty("config", setup_.config);
    if (setup_.introspection) {
        declareInspectionSwitches(parser_);
    }
    if (setup_.extensions != nullptr) {
        for (const auto& extension : *setup_.extensions) {
            std::vector<std::pair<std::string, bool>> names;
            for (const ApplicationExtension::Option& option : extension->options()) {
                if (option.valueName.empty()) {
                    parser_.registerSwitch(option.name, option.description);
                } else {
                    parser_.registerValue(option.name, option.valueName, option.description);
                }
                names.emplace_back(option.name, option.valueName.empty());
            }
            extensionOptions_.push_back(std::move(names));
        }
    }
    parser_.registerNode("", setup_.root);
}

void SettingsLoader::readCommandLine() {
    std::exception_ptr refusal;
    withArguments(setup_.argc, setup_.argv, [this, &refusal](int count, char** words) {
        try {
            strays_ = parser_.parseKeepingStrays(count, words);
        } catch (const boost::program_options::error& e) {
            strays_.clear();
            parseProblem_ = "command line: " + std::string(e.what());
            refusal = std::current_exception();
        }
    });
    if (strict_) {
        return;
    }
    bool plainRefuses = refusal != nullptr;
    for (const CmdLineParser::Stray& stray : strays_) {
        plainRefuses = plainRefuses || !stray.option.empty();
    }
    if (!plainRefuses) {
        return;
    }
    // The check reports what the plain parser refuses, with everything else it finds.
    if (setup_.introspection && holdsSwitch(setup_.argc, setup_.argv, "--check-config")) {
        strict_ = true;
        return;
    }
    // The plain parser names the first fault of the line as it always has; only a refused line
    // is read this second time.
    withArguments(setup_.argc, setup_.argv,
                  [this](int count, char** words) { parser_.parsePlainly(count, words); });
    if (refusal != nullptr) {
        std::rethrow_exception(refusal);
    }
    for (const CmdLineParser::Stray& stray : strays_) {
        if (!stray.option.empty()) {
            throw boost::program_options::unknown_option(stray.text);
        }
    }
}

Inspection SettingsLoader::inspection() {
    const Inspection asked = setup_.introspection && !parser_.helpRequested()
                                 ? requestedInspection(parser_)
                                 : Inspection::None;
    if (asked == Inspection::CheckConfig) {
        strict_ = true;
    }
    return asked;
}

bool SettingsLoader::helpRequested() const { return parser_.helpRequested(); }

void SettingsLoader::printHelp() const {
    if (setup_.introspection) {
        parser_.printExplainingHelp();
    } else {
        parser_.printHelp();
    }
}

std::vector<std::string> SettingsLoader::check(const std::string& configPath) {
    std::vector<std::string> problems;
    if (!parseProblem_.empty()) {
        problems.push_back(parseProblem_);
    }
    filePath_ = parser_.given("config") ? parser_.text("config") : configPath;
    for (std::string& problem : checkInput(parser_, strays_, filePath_, setup_.root, &file_)) {
        problems.push_back(std::move(problem));
    }
    return problems;
}

namespace {

// Refuses the whole input with one exception listing every problem, one per line.
void refuse(const std::vector<std::string>& problems) {
    if (problems.empty()) {
        return;
    }
    std::string text = problems.front();
    for (std::size_t i = 1; i < problems.size(); ++i) {
        text += "\n" + problems[i];
    }
    throw std::invalid_argument(text);
}

} // namespace

void SettingsLoader::refuseProblems(const std::string& configPath) {
    if (strict_) {
        refuse(check(configPath));
    }
}

void SettingsLoader::refuseSettingsProblems() const {
    if (strict_) {
        refuse(settingsProblems(setup_.root));
    }
}

std::vector<std::string> settingsProblems(const NodeBase& root) {
    std::vector<std::string> problems;
    forEachNode(root, [&problems](const std::string&, const std::string&, const NodeBase& node) {
        try {
            for (std::string& problem : node.checkSettings()) {
                problems.push_back(std::move(problem));
            }
        } catch (const std::bad_alloc&) {
            throw;
        } catch (const std::exception& e) {
            problems.push_back(e.what()); // a check that cannot finish refuses as its text says
        }
    });
    return problems;
}

void SettingsLoader::apply(const std::string& configPath, LoadRecord& record, bool writeMissing,
                           bool createDirectories) {
    record.recordDefaults(setup_.root);
    parser_.updateProperty("config", setup_.config);
    if (!configPath.empty()) {
        // Only where nothing exists is a file created: a device, a pipe or a directory at the
        // path is read or refused, never replaced.
        if (configFileMissing(configPath)) {
            // Created before the command line is applied, so it keeps the values the program
            // starts from rather than this run's overrides.
            logLine(LogKind::Progress, "config file not found");
            // Where making the file's directory is not safe, the program runs on its defaults
            // and says why.
            const std::string why = writeMissing && createDirectories
                                        ? whyNoConfigDirectory(configPath)
                                        : std::string();
            if (!why.empty()) {
                logLine(LogKind::Warning, why + "; running on the defaults without a "
                                                "configuration file (--config FILE names one)");
            } else if (writeMissing) {
                if (createDirectories) {
                    makeConfigDirectory(configPath);
                }
                writeConfigFile(configPath, setup_.root);
            }
        } else {
            const bool checked = file_ && filePath_ == configPath;
            readConfigFile(configPath, setup_.root, &record, checked ? &*file_ : nullptr);
        }
    }
    // The command line over the file, as CmdLineParser::updateNode applies it, each property it
    // sets filed as the command line's as it goes.
    parser_.forEachGivenProperty("", setup_.root,
                                 [this, &record](const std::string& name, PropertyBase& property) {
                                     parser_.updateProperty(name, property);
                                     record.recordSet(property, ValueOrigin::CommandLine);
                                 });
    record.recordLoaded(setup_.root);
}

std::vector<ApplicationExtension::Given> SettingsLoader::extensionValues() const {
    std::vector<ApplicationExtension::Given> values;
    for (const auto& names : extensionOptions_) {
        ApplicationExtension::Given given;
        for (const auto& [name, isSwitch] : names) {
            if (parser_.given(name)) {
                given.emplace(name, isSwitch ? std::string() : parser_.text(name));
            }
        }
        values.push_back(std::move(given));
    }
    return values;
}

void readConfigFile(const std::string& path, NodeBase& root, LoadRecord* record,
                    const FileReading* reading) {
    logLine(LogKind::Progress, "loading config file " + path + "...");
    const ConfigFile::Applied applied = [record](const PropertyBase& property) {
        if (record != nullptr) {
            record->recordSet(property, ValueOrigin::ConfigFile);
        }
    };
    ConfigFile file(path);
    if (reading != nullptr) {
        file.read(root.properties(), reading->contents, reading->findings, applied);
    } else {
        file.read(root.properties(), applied);
    }
}

void writeConfigFile(const std::string& path, const NodeBase& root) {
    logLine(LogKind::Progress, "writing config file " + path + "...");
    ConfigFile(path).write(root.properties());
}

} // namespace qn::detail
