// The per-user runtime directory where running programs announce their endpoints, and the token
// files that guard an endpoint off the loopback. Shared by the endpoint and the client, so the
// client needs no other part of the library.
#pragma once

#include <string>
#include <vector>

namespace qn::control::detail {

// $XDG_RUNTIME_DIR/quenor, or /tmp/quenor-<uid> when that variable is unset or empty.
std::string runtimeDirectory();

// Creates `runtimeDirectory()` when it is missing (mode 0700) and checks that it is a directory
// of this user's that no one else may enter; throws std::runtime_error naming the path and what
// is wrong otherwise. Returns the path.
std::string ensureRuntimeDirectory();

// One program announcing its endpoint: a file "<program>-<pid>.endpoint" holding its address.
struct Announcement {
    std::string program;
    long pid = 0;
    std::string address; // "http://127.0.0.1:40123/" or "unix:<path>"
    std::string file;    // the announcement's own path
};

// The announcements of programs that still run, by ascending file name; files left by programs
// that ended are skipped. An absent directory gives none.
std::vector<Announcement> announcements();

// Writes this process's announcement atomically (mode 0600) and returns its path.
std::string announce(const std::string& program, const std::string& address);

// The token in `path`: its first line without surrounding blanks. Throws std::runtime_error,
// naming the file, when it cannot be read, is not a regular file, may be read by others than
// its owner, or holds fewer than 16 characters. The token itself never appears in a text.
std::string readToken(const std::string& path);

// Compares two texts in a time that depends on their lengths only.
bool sameSecret(const std::string& a, const std::string& b);

} // namespace qn::control::detail
