// The application shell: owns the root node, drives it through one state machine, waits for the
// end.
#pragma once

#include <qn/describe.hpp>
#include <qn/export.hpp>
#include <qn/extension.hpp>
#include <qn/node.hpp>
#include <qn/property.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace qn {

namespace detail {
struct ApplicationAccess; // tests only: reads what the quitting shares between threads
class DotDumps;
class LoadRecord;
class TraceRun;
struct LoadingSetup;
} // namespace detail

/// The shell around one tree of processing nodes.
///
/// Drives only the root node (which drives its children) and announces every change of its own
/// state as one line "State changed: <previous> -> <next>" on the standard output. The expected
/// order of calls: `loadProperties()`, `run()`, `waitUntilQuit()` on the controlling thread,
/// `quit()` from whichever thread decides to end, then destruction; `exec()` does all of it in
/// one call:
/// @code
/// int main(int argc, char** argv) {
///     qn::Application app(argc, argv, std::make_unique<MyPipeline>());
///     app.setConfigFile(myConfigPath());
///     return app.exec();
/// }
/// @endcode
///
/// A node ends the program from its own thread with `requestQuit()`: the quit then runs on the
/// controlling thread, where the lifecycle belongs (a `quit()` on the node's own thread would
/// have the node's stop join the very thread that runs it).
///
/// Threads: `start`, `stop` and `quit` are not serialised against each other (one thread at a
/// time drives the lifecycle); `waitUntilQuit` may run on any thread; `requestQuit` and `state()`
/// may be called from any thread. The configuration path and the property loading belong to the
/// controlling thread.
class QN_API Application {
public:
    /// The application states; `Starting`, `Running` and `Stopping` hold `waitUntilQuit`.
    enum class State : int {
        Uninitialized = 0,
        Initializing = 1,
        Starting = 2,
        Running = 3,
        Stopping = 4,
        Deinitializing = 5,
        Quit = 6,
        Error = 7
    };

    /// Keeps the argument count and vector without copying them (they must outlive the last
    /// `loadProperties()`), takes ownership of `tree`, the root node; state `Uninitialized`,
    /// empty configuration path. Throws `std::invalid_argument` ("root node is null") when
    /// `tree` is null.
    Application(int argCount, char** argValues, std::unique_ptr<NodeBase>&& tree);
    /// Waits for a quit running on another thread, quits (no exception escapes), waits until
    /// every thread inside `waitUntilQuit` has left it, then destroys the configuration property
    /// and the tree.
    virtual ~Application();

    Application(const Application&) = delete;
    Application& operator=(const Application&) = delete;

    /// Same as `start()`.
    bool run();
    /// `Initializing`, the root's `init`, `Starting`, the root's `start`, `Running`; true when the
    /// tree runs. A tree that reports failure gives state `Error` and false. A tree that refuses
    /// (`std::runtime_error` from the node lifecycle) or whose callback throws lets the exception
    /// out, leaving the state `Initializing` or `Starting`.
    bool start();
    /// `Stopping`, the root's `stop`, `Deinitializing`, the root's `deinit`, `Uninitialized`. A
    /// root that cannot be stopped or deinitialized in its state (never started, already stopped,
    /// stuck after a failed start) is left alone. An exception from a node callback sets `Error`
    /// and passes out.
    void stop();
    /// `stop()`, then `Quit`. Ends every pending `requestQuit()`. Not from a node's own thread:
    /// use `requestQuit()` there.
    void quit();
    /// Blocks while the state is `Starting`, `Running` or `Stopping`; returns at once otherwise.
    /// When a quit has been requested (`requestQuit()`, before or during the wait), the waiting
    /// thread performs it, `quit()` on this thread, and returns once it is done; an exception of
    /// that quit passes out. Of several waiters one performs it, the others wait as before.
    void waitUntilQuit();
    /// Asks the thread in `waitUntilQuit` to quit, and returns at once: the way for a node (from
    /// its own thread, an activity's included) or a signal-handling thread to end the program.
    /// A request made before `waitUntilQuit` (even before `run()`) is kept until a wait performs
    /// it or a `quit()` completes. Any thread may call it, but not a signal handler.
    void requestQuit();

    /// Loads, runs, waits and quits, as a whole `main` does, and returns the program's exit
    /// status; no exception escapes.
    ///
    /// `loadProperties()` (the help ends the process there, status 0), creating the directory of
    /// the configuration file when the file is created (mode 0700 for each missing directory),
    /// but only below a home or configuration directory that exists ($HOME other than "/",
    /// $XDG_CONFIG_HOME): otherwise the program runs on its defaults, writes no file and prints
    /// why ("HOME is not set; running on the defaults without a configuration file (--config
    /// FILE names one)"); `run()`; `waitUntilQuit()`, which performs a `requestQuit()` or the quit
    /// asked for by SIGINT or SIGTERM. Those two are handled while `exec` runs: the first of each
    /// requests the quit and prints "<program>: SIGINT received" (or SIGTERM); one that comes while
    /// the settings load keeps the tree from starting; a second one ends the process as it would
    /// without `exec`. Every exception is printed as a failure line "<program>: <what>" (one line
    /// per line of its text), `<program>` being the file name of `argv[0]`.
    ///
    /// Exit status: 0 when the program ended through a quit; 128 + the signal's number (130,
    /// 143) when a signal asked for it; 2 when the settings were refused (the command line, the
    /// configuration file: nothing ran); 1 when the tree did not start ("<program>: the tree did
    /// not start"), a directory of the configuration file could not be made ("<program>: cannot
    /// create the directory <path>: <reason>") or something threw while it ran or quit.
    int exec();
    /// Makes `exec()` end the program with `status` once a node of the tree reports itself failed
    /// (`NodeBase::reportHealth(Health::Failed, ...)`) while the tree runs: the waiting loop looks
    /// at every node's health about ten times a second, prints one failure line naming the first
    /// failed node (depth first, in name order; the root as "(root)") and its reason
    /// ("<program>: analyzer failed: camera unplugged", or "<program>: analyzer failed" without a
    /// reason), quits as a `requestQuit()` does and returns `status`. Without this call a failed
    /// node changes nothing: the program keeps running. Call it before `exec()`, on the controlling
    /// thread. Throws `std::invalid_argument` ("exit status 300 is outside 0..255").
    void setExitOnNodeFailure(int status);

    /// The current state; no lock.
    State state() const;
    /// Stores `state`, prints the state-change line (under the lock, flushed) and wakes every
    /// waiter. No check of the transition. A value outside the enumeration is stored, then
    /// `std::logic_error` ("Unknown application state type") is thrown and no waiter is woken.
    void setState(State state);

    /// Fills the properties of the whole tree, on the controlling thread, before `run()`.
    ///
    /// Every property of the tree is an option named by its dotted path below the root, beside
    /// "config" (the configuration file path) and the switch "help". With "help" the help text
    /// is printed and the process ends with status 0, nothing changed and no file touched.
    /// Otherwise "config" is applied; when the path is not empty and nothing exists there
    /// ("config file not found"), the file is written from the values as they are (a symbolic
    /// link to nothing gets the file it names, and stays); whatever exists there is read and
    /// never replaced: a regular file, a pipe (`--config <(...)`), or a device (`/dev/null`
    /// gives no settings, so the program runs on its defaults). Then the command-line values
    /// are applied over the file's. Only the root's own properties are in the file.
    ///
    /// Throws `boost::program_options::error` for a bad command line (before anything changed),
    /// `boost::filesystem::filesystem_error` when the path cannot be queried, what
    /// `loadFromConfig` (`json_parser_error` "<path>: is a directory" for a directory),
    /// `writeToConfig` or a property's `setFromString` throw.
    void loadProperties();
    /// Reads the configuration file into the root node's own properties. Throws
    /// `boost::property_tree::json_parser_error` when the file cannot be read or parsed, and
    /// `std::invalid_argument` naming the file and the property for a text a value refuses.
    void loadFromConfig();
    /// Writes the root node's own properties to the configuration file, replacing it as a
    /// whole (the old file stays as it was on any failure); a device or a FIFO at the path is
    /// written into instead. Throws `boost::property_tree::json_parser_error` when it cannot be
    /// written, or when a property's name or text is not valid UTF-8 (naming the property), so
    /// no file is written that cannot be read back; a property that has no text (an enumeration
    /// whose datum is not among its choices) throws its value's exception type naming the file,
    /// the property and the value, and nothing is written.
    void writeToConfig();

    /// Makes `loadProperties()` check the whole input before applying any of it; call it
    /// before `loadProperties()`.
    ///
    /// The command line and the configuration file are then checked against the tree first,
    /// and any problem refuses the whole input: `loadProperties()` throws one
    /// `std::invalid_argument` whose text lists every problem (those of `checkProperties()`),
    /// one per line, and nothing is set and no file is written. A clean input loads exactly as
    /// without this call. Once it is applied, the settings checks of the nodes
    /// (`NodeBase::setSettingsCheck`) run on the whole tree, before anything starts; what they
    /// find refuses the settings the same way (the values are then set, and a missing
    /// configuration file has been written from the defaults, but nothing has run).
    /// `--help` still prints the help.
    void enableStrictLoading();

    /// Every problem strict loading would refuse in the command line and the configuration file,
    /// one line each, naming where it came from ("command line: ..." or the file's path and
    /// ": ..."); empty for a clean input. The problems are: a word that is no option, an option
    /// or a key of the file that names no property (at any nesting level, with a "did you mean"
    /// for a close name), a text a property refuses (one that does not convert, a name not
    /// among an enumeration's choices, a value outside the constraints, any text for a
    /// read-only property), an array or object where a text was expected, a key given twice,
    /// and one property given different texts under two names by one source (a published
    /// link and the child's own path). Then what the nodes' settings checks find in the values
    /// as they are now (after `loadProperties()`: the values a run would start with). Sets
    /// nothing, writes no file, throws only `std::bad_alloc`. On the controlling thread, before
    /// `run()`.
    std::vector<std::string> checkProperties() const;

    /// Lets the command line look inside the program; call it before `loadProperties()`.
    ///
    /// `loadProperties()` then also knows these switches, each of which ends the process from
    /// inside it, before the tree runs:
    /// - `--describe` (or `--describe=json`): loads the file and the command line as usual but
    ///   writes no file (a missing configuration file is not created), prints `describe()` as a
    ///   table (or as the JSON document of `qn::toJson`) and exits with status 0;
    /// - `--check-config`: loads with strict checking and writes nothing, runs the nodes'
    ///   settings checks and starts nothing; when all is clean it prints "configuration is
    ///   valid" and exits with status 0, otherwise the exception listing every problem passes
    ///   out of `loadProperties()` (`exec()`: status 2);
    /// - `--write-config`: saves the configuration file with the command line applied
    ///   (atomically, as `writeToConfig()`) and exits with status 0; with no configuration path
    ///   it throws `std::invalid_argument`.
    /// Giving two of them throws `std::invalid_argument`. And `--help` explains every option:
    /// its type in place of "arg", its description, default and choices, a published property
    /// once with its other names beside it. Without this call the options, the help and every
    /// line printed stay as they are. A root property named like a switch clashes with it as
    /// one named "help" does.
    void enableIntrospection();

    /// The tree as it is now (see `qn::describeTree`), with what `loadProperties()` recorded:
    /// each property's text before loading and where its value came from. Before
    /// `loadProperties()` every origin is the default. On the controlling thread, while the tree
    /// is not composed.
    TreeDescription describe() const;

    /// Measures every run of the tree (see `qn/trace.hpp`); call it before `loadProperties()`.
    ///
    /// Each `start()` then turns tracing on before the tree initializes, and once `stop()` has
    /// stopped the tree it turns it off and writes one progress line per measured input
    /// ("latency <path>: send to handling p50 <d>, p99 <d>, max <d>, count <n>", with "; in
    /// queue ..." for a queued input) and per chain end ("age at <path>: p50 ..."), as
    /// `qn::Tracing::reportLines()` gives them. The option `--trace=FILE` (or the environment
    /// variable QN_TRACE=FILE, which any application honours without this call) writes a trace
    /// file in the Chrome trace event format and adds the line "trace written to FILE". A file
    /// that cannot be created makes `start()` throw `std::runtime_error` ("cannot write the trace
    /// file FILE: <reason>"). `describe()` shows the measurements (empty before a run). Without
    /// this call or the variable, nothing is measured and every line stays as it was.
    void enableTracing();

    /// Adds an extension (see `qn::ApplicationExtension`): its options join the command line of
    /// every later `loadProperties()` and `checkProperties()`, and its hooks are called from
    /// then on, in the order extensions were added (`beforeStop` and `atExit` in the reverse
    /// order). Call it before `loadProperties()`, on the controlling thread. The application
    /// owns it until it is destroyed. Throws `std::invalid_argument` ("extension is null").
    void addExtension(std::unique_ptr<ApplicationExtension> extension);

    /// The root node; ownership stays with the application.
    NodeBase* rootNode() const;
    /// The configuration file path; empty means no file is used. No lock.
    std::string configFile() const;
    /// Replaces the configuration file path; no lock, no check.
    void setConfigFile(const std::string& path);

private:
    friend struct detail::ApplicationAccess;

    // Destroyed in reverse order: the configuration property before the tree, the tree last.
    int argc;
    char** argv;
    // Atomic so that `state()` may be read while another thread quits.
    std::atomic<State> currentState;
    std::unique_ptr<NodeBase> root;
    std::unique_ptr<PropertyBase> configProperty;
    std::string configPath;
    std::mutex stateMutex;
    std::condition_variable stateCondition;

    /// Under `stateMutex`: a quit asked for by `requestQuit`; a waiter performing it; quits
    /// running on any thread; threads inside `waitUntilQuit`; the destructor has begun.
    bool quitRequested_ = false;
    bool performingQuit_ = false;
    int runningQuits_ = 0;
    int waiters_ = 0;
    bool closing_ = false;
    /// Set by `exec`: the configuration file's missing directories are made with the file.
    bool createConfigDirectory_ = false;

    std::string programName() const;
    void waitForRunningQuits();
    /// `waitUntilQuit()`, but returns false when `timeout` (when given) passes first.
    bool waitUntilQuitOrTimeout(const std::chrono::milliseconds* timeout);
    /// The status of `setExitOnNodeFailure`; negative: keep running.
    int exitOnNodeFailure_ = -1;
    int runToTheEnd(const std::string& program);
    detail::LoadingSetup loadingSetup(bool strict) const;

    bool introspection_ = false;
    bool strictLoading_ = false;
    // What the last loadProperties() did to each property; null before it.
    std::unique_ptr<detail::LoadRecord> loadRecord_;
    // The drawings written at each state change when the environment asks for them.
    std::unique_ptr<detail::DotDumps> dotDumps_;
    std::vector<std::unique_ptr<ApplicationExtension>> extensions_;
    // Tracing over each run, when enabled or asked for by the environment.
    std::unique_ptr<detail::TraceRun> traceRun_;
};

} // namespace qn
