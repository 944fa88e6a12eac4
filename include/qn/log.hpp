// Where the library's progress and failure lines go: the standard streams, or a client's logger.
#pragma once

#include <qn/export.hpp>

#include <functional>
#include <string>

namespace qn {

/// What a line of the library reports.
enum class LogKind {
    Progress, ///< the application's state changes and configuration steps
    Warning,  ///< something skipped that did not stop the program (a property left unread)
    Failure   ///< a node that failed, a function of an activity that threw, a program that ends
};

/// Receives one line of the library, without its end of line.
using LogHandler = std::function<void(LogKind kind, const std::string& line)>;

/// Sends every later line of the library to `handler`; an empty handler restores the standard
/// streams (progress and warning lines on the standard output, failure lines on the standard
/// error, each line ended and flushed on its own).
///
/// May be called from any thread. The handler is called on the thread that writes the line,
/// sometimes while the library holds one of its locks (the application's state lock for the
/// state-change lines): it must be callable from any thread and must not call back into the
/// library. A line the handler throws on is written to the standard stream instead, so no line
/// is lost. The memory pool's statistics, printed at process exit when a client's logger may
/// already be gone, always go to the standard output.
QN_API void setLogHandler(LogHandler handler);

/// Writes `line` through the current handler, as the library writes its own lines.
QN_API void logLine(LogKind kind, const std::string& line);

} // namespace qn
