/*
 * Keeps one small file per running program in a directory private to the user, and reads and
 * compares access tokens. announce() first has ensureRuntimeDirectory() create and check the
 * directory, while announcements() only reads and takes a directory it cannot open as an empty
 * list. Writer and reader meet in the file name alone, which carries program and pid, so both must
 * keep the same form. A failed write or an unusable token is thrown with its path; a stale or
 * unreadable announcement is passed over silently.
 */
#include "runtime_dir.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace qn::control::detail {

namespace {

const char* const kSuffix = ".endpoint";

// Keeps the permission bits only: a regular file's st_mode of 0100644 gives "0644".
std::string octal(unsigned mode) {
    std::ostringstream text;
    text << '0' << std::oct << (mode & 0777u);
    return text.str();
}

std::string systemError() { return std::strerror(errno); }

bool endsWith(const std::string& text, const std::string& end) {
    // The length test comes first because the subtraction would wrap around for a text shorter
    // than the ending.
    return text.size() >= end.size() &&
           text.compare(text.size() - end.size(), end.size(), end) == 0;
}

bool alive(long pid) {
    // Signal 0 delivers nothing and only asks whether the process exists; EPERM means it does,
    // under another user. Pids of 0 and below are refused first, since kill() takes them for
    // process groups.
    return pid > 0 && (::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM);
}

} // namespace

std::string runtimeDirectory() {
    const char* base = std::getenv("XDG_RUNTIME_DIR");
    if (base != nullptr && base[0] != '\0') {
        return std::string(base) + "/quenor";
    }
    return "/tmp/quenor-" + std::to_string(::getuid());
}

std::string ensureRuntimeDirectory() {
    const std::string path = runtimeDirectory();
    // EEXIST is no failure, as the directory may remain from an earlier run; the checks below then
    // decide whether it can be used.
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
        throw std::runtime_error("control: cannot create " + path + ": " + systemError());
    }
    struct stat info {};
    // lstat() does not follow a symbolic link, so a link at this path fails the directory test
    // even when it leads to a directory.
    if (::lstat(path.c_str(), &info) != 0) {
        throw std::runtime_error("control: cannot read " + path + ": " + systemError());
    }
    if (!S_ISDIR(info.st_mode)) {
        throw std::runtime_error("control: " + path + " is not a directory");
    }
    if (info.st_uid != ::getuid()) {
        throw std::runtime_error("control: " + path + " belongs to another user");
    }
    // 077 covers the bits of group and others: 0750 leaves 050 and is refused, 0700 leaves 0.
    if ((info.st_mode & 077u) != 0) {
        throw std::runtime_error("control: " + path + " may be entered by other users (mode " +
                                 octal(info.st_mode) + "); it must be 0700");
    }
    return path;
}

std::vector<Announcement> announcements() {
    std::vector<Announcement> found;
    const std::string directory = runtimeDirectory();
    DIR* listing = ::opendir(directory.c_str());
    if (listing == nullptr) {
        return found;
    }
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(listing)) {
        const std::string name = entry->d_name;
        // The suffix also keeps out "." and ".." and the ".new" files that announce() has not
        // renamed yet.
        if (endsWith(name, kSuffix)) {
            names.push_back(name);
        }
    }
    ::closedir(listing);
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        const std::string stem = name.substr(0, name.size() - std::strlen(kSuffix));
        // The last dash separates the pid, since a program's name may hold dashes itself:
        // "my-app-123" gives "my-app" and 123.
        const std::size_t dash = stem.rfind('-');
        if (dash == std::string::npos) {
            continue;
        }
        Announcement a;
        a.program = stem.substr(0, dash);
        // Text without a leading number gives 0, which alive() refuses.
        a.pid = std::strtol(stem.c_str() + dash + 1, nullptr, 10);
        a.file = directory + "/" + name;
        std::ifstream in(a.file);
        if (!alive(a.pid) || !std::getline(in, a.address) || a.address.empty()) {
            continue;
        }
        found.push_back(a);
    }
    return found;
}

std::string announce(const std::string& program, const std::string& address) {
    const std::string directory = ensureRuntimeDirectory();
    const std::string file = directory + "/" + program + "-" + std::to_string(::getpid()) + kSuffix;
    // The line goes to a second name and is then renamed within the same directory, so a reader
    // never finds a half-written announcement.
    const std::string temporary = file + ".new";
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        throw std::runtime_error("control: cannot write " + temporary + ": " + systemError());
    }
    const std::string line = address + "\n";
    const bool written = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    ::close(fd);
    if (!written || ::rename(temporary.c_str(), file.c_str()) != 0) {
        ::unlink(temporary.c_str());
        throw std::runtime_error("control: cannot write " + file + ": " + systemError());
    }
    return file;
}

std::string readToken(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        throw std::runtime_error("control: cannot read the token file " + path + ": " +
                                 systemError());
    }
    struct stat info {};
    // A problem is noted rather than thrown at once, so that the descriptor is closed on every
    // outcome before the throw below.
    std::string problem;
    // Checking the open descriptor rather than the path makes sure that the file examined is the
    // one read.
    if (::fstat(fd, &info) != 0) {
        problem = systemError();
    } else if (!S_ISREG(info.st_mode)) {
        problem = "not a regular file";
    } else if ((info.st_mode & 077u) != 0) {
        problem = "others may read it (mode " + octal(info.st_mode) + "); it must be 0600 or 0400";
    }
    std::string content;
    if (problem.empty()) {
        char buffer[4096];
        ssize_t n = 0;
        // The size limit bounds the memory a huge file can take: with full reads of 4096 bytes,
        // the sixteenth reaches 65536 and nothing more is appended.
        while ((n = ::read(fd, buffer, sizeof buffer)) > 0 && content.size() < 65536) {
            content.append(buffer, static_cast<std::size_t>(n));
        }
    }
    ::close(fd);
    if (!problem.empty()) {
        throw std::runtime_error("control: the token file " + path + ": " + problem);
    }
    // Without a newline find() gives npos, and the whole content counts as the first line.
    const std::string line = content.substr(0, content.find('\n'));
    // A line of blanks only gives npos here and so an empty token, which the length check refuses.
    // Trimming "\r" lets files with Windows line ends work.
    const std::size_t first = line.find_first_not_of(" \t\r");
    const std::size_t last = line.find_last_not_of(" \t\r");
    const std::string token =
        first == std::string::npos ? "" : line.substr(first, last - first + 1);
    if (token.size() < 16) {
        throw std::runtime_error("control: the token file " + path +
                                 " must hold a token of at least 16 characters on its first line");
    }
    return token;
}

bool sameSecret(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) {
        return false;
    }
    // Differing bits are gathered and never cleared, so the loop needs no early exit that would
    // tell where the first mismatch lies: 'a' against 'b' leaves 3, whatever follows.
    unsigned char difference = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        difference = static_cast<unsigned char>(difference | (a[i] ^ b[i]));
    }
    return difference == 0;
}

} // namespace qn::control::detail
