/*
 * Puts tracing around one run of an application. TraceOption copies the file given on the command
 * line into the TraceRun it refers to; begin then starts tracing, with or without a file, and end
 * stops it and logs the report. The option has to be read before begin, which settles the file
 * name for the run.
 */
#include "trace_run.hpp"

#include "os_calls.hpp"

#include <qn/log.hpp>
#include <qn/trace.hpp>

namespace qn::detail {

void TraceRun::begin() {
    if (running_) {
        return; // a start after a failed one: the run goes on being traced
    }
    const char* variable = osCalls().getenv(kVariable);
    const std::string file = !file_.empty() ? file_ : variable != nullptr ? variable : "";
    if (!enabled_ && file.empty()) {
        return;
    }
    if (file.empty()) {
        Tracing::start();
    } else {
        Tracing::startFile(file);
    }
    // Set after the start has succeeded: if startFile throws, running_ stays false and end does
    // nothing.
    writing_ = file;
    running_ = true;
}

void TraceRun::end() {
    if (!running_) {
        return;
    }
    running_ = false;
    // Stopped first, so that the report and the dropped count describe a finished run.
    Tracing::stop();
    for (const std::string& line : Tracing::reportLines()) {
        logLine(LogKind::Progress, line);
    }
    if (!writing_.empty()) {
        const std::uint64_t dropped = Tracing::droppedEvents();
        logLine(LogKind::Progress, "trace written to " + writing_ +
                                       (dropped == 0 ? std::string()
                                                     : " (" + std::to_string(dropped) +
                                                           " events dropped: buffers full)"));
    }
}

std::vector<ApplicationExtension::Option> TraceOption::options() const {
    return {{"trace",
             "write a trace of every message to this file, in the Chrome trace event format "
             "(also QN_TRACE=FILE)",
             "file"}};
}

void TraceOption::afterLoading(Application&, const Given& given) {
    const auto found = given.find("trace");
    if (found != given.end()) {
        run_.setFile(found->second);
    }
}

} // namespace qn::detail
