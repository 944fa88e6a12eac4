#include "quit_signals.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <stdexcept>
#include <system_error>
#include <utility>

namespace qn::detail {

namespace {

constexpr int kQuitSignals[] = {SIGINT, SIGTERM};
constexpr unsigned char kEndOfWatch = 0;

// Read by the handler, which may touch nothing but lock-free atomics and async-signal-safe calls.
std::atomic<int> signalPipe{-1};
std::atomic<int> firstSignal{0};
std::atomic<bool> installed{false};
struct sigaction previousActions[2];

extern "C" void onQuitSignal(int signal) {
    const int savedErrno = errno;
    int none = 0;
    firstSignal.compare_exchange_strong(none, signal);
    const int fd = signalPipe.load();
    if (fd >= 0) {
        const auto byte = static_cast<unsigned char>(signal);
        // Non-blocking: a full pipe already holds a request, and this one adds nothing.
        [[maybe_unused]] const ssize_t written = ::write(fd, &byte, 1);
    }
    errno = savedErrno;
}

[[noreturn]] void throwSystemError(const char* what) {
    throw std::system_error(errno, std::generic_category(), what);
}

} // namespace

QuitSignals::QuitSignals(std::function<void(int)> onSignal) : onSignal_(std::move(onSignal)) {
    if (installed.exchange(true)) {
        throw std::logic_error("SIGINT and SIGTERM are already handled by another application");
    }
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) {
        installed.store(false);
        throwSystemError("cannot create the signal pipe");
    }
    readEnd_ = ends[0];
    writeEnd_ = ends[1];
    firstSignal.store(0);
    ::fcntl(writeEnd_, F_SETFL, O_NONBLOCK);
    signalPipe.store(writeEnd_);
    try {
        watcher_ = std::thread([this] { watch(); });
    } catch (...) {
        signalPipe.store(-1);
        ::close(readEnd_);
        ::close(writeEnd_);
        installed.store(false);
        throw;
    }
    struct sigaction action {};
    action.sa_handler = &onQuitSignal;
    sigemptyset(&action.sa_mask);
    // Once each: a second interruption of a program that does not stop acts as it would alone.
    action.sa_flags =
        static_cast<int>(SA_RESTART | SA_RESETHAND); // SA_RESETHAND is an unsigned constant
    for (std::size_t i = 0; i < 2; ++i) {
        ::sigaction(kQuitSignals[i], &action, &previousActions[i]);
    }
}

QuitSignals::~QuitSignals() {
    for (std::size_t i = 0; i < 2; ++i) {
        ::sigaction(kQuitSignals[i], &previousActions[i], nullptr);
    }
    signalPipe.store(-1);
    // Blocking write of the end marker: the pipe has room, the watcher empties it.
    const unsigned char end = kEndOfWatch;
    ::fcntl(writeEnd_, F_SETFL, 0);
    while (::write(writeEnd_, &end, 1) < 0 && errno == EINTR) {
    }
    watcher_.join();
    ::close(readEnd_);
    ::close(writeEnd_);
    installed.store(false);
}

int QuitSignals::received() const { return firstSignal.load(); }

void QuitSignals::watch() {
    for (;;) {
        unsigned char byte = 0;
        const ssize_t got = ::read(readEnd_, &byte, 1);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got != 1 || byte == kEndOfWatch) {
            return;
        }
        try {
            onSignal_(byte);
        } catch (...) {
            // Nothing above this thread could take it; the program goes on as without a signal.
        }
    }
}

} // namespace qn::detail
