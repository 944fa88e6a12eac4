// SIGINT and SIGTERM turned into a call on an ordinary thread, for as long as one object lives.
#pragma once

#include <functional>
#include <thread>

namespace qn::detail {

/// While alive, the first SIGINT and the first SIGTERM the process receives (on any thread)
/// call `onSignal` with the signal's number on a thread of its own; the handler resets itself,
/// so a second one of the same kind acts as it would without this object. The dispositions
/// before it are restored at destruction. One at a time per process: a second one throws
/// `std::logic_error`; a failure of the system calls throws `std::system_error`.
class QuitSignals {
public:
    explicit QuitSignals(std::function<void(int)> onSignal);
    ~QuitSignals();

    QuitSignals(const QuitSignals&) = delete;
    QuitSignals& operator=(const QuitSignals&) = delete;

    /// The first of the two signals received since construction, 0 for none; set by the handler
    /// itself, so a signal raised on this thread is seen as soon as `raise` returns.
    int received() const;

private:
    void watch();

    std::function<void(int)> onSignal_;
    int readEnd_ = -1;
    int writeEnd_ = -1;
    std::thread watcher_;
};

} // namespace qn::detail
