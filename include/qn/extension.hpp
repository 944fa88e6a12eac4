// Opt-in additions to an application: command-line options of their own and hooks at the points
// of its run.
#pragma once

#include <qn/export.hpp>

#include <map>
#include <string>
#include <vector>

namespace qn {

class Application;

/// Adds command-line options and hooks to a `qn::Application` without changing its loading or
/// its lifecycle: a component offers one, the program registers it with
/// `Application::addExtension` before `loadProperties()` (or `exec()`).
///
/// The options are declared beside the tree's (after "config" and the inspection switches, so
/// `--help` lists them) and parsed with the rest of the command line in its one parse; their
/// values reach `afterLoading`. An application without extensions has exactly the options,
/// help and lines it always had.
/// @code
/// class TraceFile : public qn::ApplicationExtension {
/// public:
///     std::vector<Option> options() const override {
///         return {{"trace-file", "write a trace of every message to this file", "path"}};
///     }
///     void afterLoading(qn::Application&, const Given& given) override {
///         if (auto found = given.find("trace-file"); found != given.end()) path_ = found->second;
///     }
///     void afterStart(qn::Application&) override { /* open path_, tap the tree */ }
///     void beforeStop(qn::Application&) override { /* flush */ }
/// private:
///     std::string path_;
/// };
/// app.addExtension(std::make_unique<TraceFile>());
/// @endcode
///
/// Hooks run on the thread that passes the point: `afterLoading`, `beforeDescribe` and
/// `afterStart` on the controlling thread, `beforeStop` on the thread that stops the tree (the
/// one performing the quit), `atExit` at the end of `exec()`. Every hook does nothing unless
/// overridden. An exception from `afterLoading` or `beforeDescribe` refuses the settings
/// (`exec()` exits with status 2); from `afterStart` it passes out of `start()`; from
/// `beforeStop` it passes out of `stop()` once the tree has been stopped all the same; from
/// `atExit` it is reported as a failure line.
class QN_API ApplicationExtension {
public:
    /// One long option of the extension.
    struct Option {
        std::string name;        ///< without dashes, as "trace-file"
        std::string description; ///< shown beside it in the help
        std::string valueName;   ///< empty: a switch, without value; else the value's name
    };
    /// The extension's options that the command line gave, by name; a switch gives "".
    using Given = std::map<std::string, std::string>;

    virtual ~ApplicationExtension();

    /// The options to declare; asked once per parse of the command line.
    virtual std::vector<Option> options() const;
    /// After `loadProperties()` has applied the file and the command line, with this
    /// extension's given options. Not called when the help or an inspection ends the process.
    virtual void afterLoading(Application& app, const Given& given);
    /// When the command line asks for a description of the tree (`--describe`,
    /// `--describe=json`), after the settings were applied and before the description is made,
    /// with this extension's given options, instead of `afterLoading` (which such a run never
    /// reaches): the place to add the nodes `afterLoading` would add, so the description shows
    /// the tree the run would have. An exception refuses the settings as from `afterLoading`.
    virtual void beforeDescribe(Application& app, const Given& given);
    /// After the tree started (state `Running`).
    virtual void afterStart(Application& app);
    /// Before a running tree is stopped.
    virtual void beforeStop(Application& app);
    /// At the end of `exec()`, with the exit status it returns.
    virtual void atExit(Application& app, int status);

    /// The problem strict loading reports for a setting no property has, for an extension that
    /// takes settings from elsewhere and refuses them in the same words: `unknown key "<key>"`,
    /// followed by `, did you mean "<name>"?` when one of `names` is close enough to be a slip of
    /// the fingers.
    static std::string unknownKey(const std::string& key, const std::vector<std::string>& names);
};

} // namespace qn
