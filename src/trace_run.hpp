// Internal: what an application does about tracing over one run: turned on by
// `Application::enableTracing()` (with the option "trace") or by the environment variable
// QN_TRACE, started before the tree initializes, ended once it has stopped with one line per
// measured input and chain end.
#pragma once

#include <qn/extension.hpp>

#include <string>
#include <vector>

namespace qn::detail {

class TraceRun {
public:
    // The variable naming a trace file; unset or empty writes none.
    static constexpr const char* kVariable = "QN_TRACE";

    // Measure every run from now on (with the option "trace" offered).
    void enable() { enabled_ = true; }
    bool enabled() const { return enabled_; }
    // The file the command line named; it wins over the environment.
    void setFile(std::string path) { file_ = std::move(path); }

    // At the start of a run: tracing on when enabled or when QN_TRACE names a file, and the trace
    // file started. Throws std::runtime_error when the file cannot be created.
    void begin();
    // Once the tree has stopped: tracing off, the file completed, and the lines of the run
    // written (progress lines). Nothing when the run was not traced.
    void end();
    bool running() const { return running_; }

private:
    bool enabled_ = false;
    bool running_ = false;
    std::string file_;
    std::string writing_;
};

// The option "trace" of an application that enabled tracing.
class TraceOption final : public ApplicationExtension {
public:
    explicit TraceOption(TraceRun& run) : run_(run) {}
    std::vector<Option> options() const override;
    void afterLoading(Application& app, const Given& given) override;

private:
    TraceRun& run_;
};

} // namespace qn::detail
