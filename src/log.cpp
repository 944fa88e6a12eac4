#include <qn/log.hpp>

#include <iostream>
#include <memory>
#include <mutex>
#include <utility>

namespace qn {

namespace {

// One write of the whole line, so that lines from several threads never interleave; the error
// stream is unbuffered and would otherwise be written piece by piece.
void writeToStandardStream(LogKind kind, const std::string& line) {
    std::ostream& stream = kind == LogKind::Failure ? std::cerr : std::cout;
    stream << (line + '\n') << std::flush;
}

struct HandlerSlot {
    std::mutex mutex;
    // Shared so that a line being written keeps its handler alive while another thread
    // replaces it.
    std::shared_ptr<const LogHandler> handler;
};

HandlerSlot& handlerSlot() {
    // Never destroyed: lines may be written from static destructors at process exit.
    static HandlerSlot* slot = new HandlerSlot;
    return *slot;
}

} // namespace

void setLogHandler(LogHandler handler) {
    std::shared_ptr<const LogHandler> next;
    if (handler) {
        next = std::make_shared<const LogHandler>(std::move(handler));
    }
    HandlerSlot& slot = handlerSlot();
    std::lock_guard<std::mutex> lock(slot.mutex);
    slot.handler.swap(next);
}

void logLine(LogKind kind, const std::string& line) {
    HandlerSlot& slot = handlerSlot();
    std::shared_ptr<const LogHandler> handler;
    {
        std::lock_guard<std::mutex> lock(slot.mutex);
        handler = slot.handler;
    }
    if (handler) {
        try {
            (*handler)(kind, line);
            return;
        } catch (...) {
            // Falls through to the standard stream: a logger that fails must not lose the line.
        }
    }
    writeToStandardStream(kind, line);
}

} // namespace qn
