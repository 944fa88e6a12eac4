/*
 * Checks ZeroMQ endpoint strings and reads and writes the text files that hold CURVE keys. Both
 * key readers and the allowed-keys loader go through one line parser and one Z85 decoder, so a
 * malformed line or key is refused in the same way everywhere. Bad endpoints and unusable key
 * files surface as std::invalid_argument, failures to create a pair mostly as std::runtime_error.
 * Nothing is kept between calls: the file system is the only state, and the files the writer
 * produces have the form the readers expect.
 */
#include "security.hpp"

#include <qn/zmq/keys.hpp>

#include <zmq.h>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace qn::zmq {

namespace {

namespace fs = std::filesystem;
using detail::Key;
using detail::KeyPair;

std::string quoted(const std::string& text) { return "\"" + text + "\""; }

[[noreturn]] void badEndpoint(const std::string& endpoint, const std::string& why) {
    throw std::invalid_argument("endpoint " + quoted(endpoint) + " " + why);
}

bool isLoopbackHost(const std::string& host) {
    if (host == "localhost" || host == "::1" || host == "[::1]" || host == "lo") {
        return true;
    }
    // 127.0.0.0/8, written as four decimal numbers.
    unsigned parts[4];
    char tail = 0;
    if (std::sscanf(host.c_str(), "%u.%u.%u.%u%c", &parts[0], &parts[1], &parts[2], &parts[3],
                    &tail) != 4) {
        return false;
    }
    return parts[0] == 127 && std::all_of(parts, parts + 4, [](unsigned p) { return p < 256; });
}

// Splits "tcp://HOST:PORT" into host and port; the host of an IPv6 address keeps its brackets.
bool splitTcp(const std::string& endpoint, std::string& host, std::string& port) {
    const std::string rest = endpoint.substr(6);
    // The last colon separates the port, since an IPv6 host has colons of its own: "[::1]:5555"
    // gives "[::1]" and "5555".
    const std::size_t colon = rest.rfind(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == rest.size()) {
        return false;
    }
    host = rest.substr(0, colon);
    port = rest.substr(colon + 1);
    return true;
}

struct KeyFileLines {
    std::string publicText;
    std::string secretText;
};

// "user NAME (uid N)", or "uid N" for a user the system does not name.
std::string userName(uid_t uid) {
    // The strings that `entry` points to live in this buffer, so it has to last until the name has
    // been copied into the result.
    std::vector<char> buffer(4096);
    passwd entry{};
    passwd* found = nullptr;
    // A user without an entry is no error for getpwuid_r: it returns 0 and leaves `found` null,
    // hence both tests.
    if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr) {
        return std::string("user ") + found->pw_name + " (uid " + std::to_string(uid) + ")";
    }
    return "uid " + std::to_string(uid);
}

// Being noreturn, it can end a function that returns a value, as in readPublicKeyFile.
[[noreturn]] void badKeyFile(const std::string& path, const std::string& why) {
    throw std::invalid_argument("key file " + quoted(path) + " " + why);
}

// Reads "public = KEY" and "secret = KEY" lines; '#' starts a comment line.
std::vector<std::pair<std::string, std::string>> readKeyLines(const std::string& path) {
    std::ifstream in(path);
    if (!in) {
        badKeyFile(path, std::string("cannot be read: ") + std::strerror(errno));
    }
    std::vector<std::pair<std::string, std::string>> lines;
    std::string line;
    // Counts blank and comment lines too, so the number in an error matches what an editor shows.
    for (int number = 1; std::getline(in, line); ++number) {
        const std::size_t first = line.find_first_not_of(" \t\r");
        if (first == std::string::npos || line[first] == '#') {
            continue;
        }
        // Splits on whitespace, so the spaces around "=" are required: "public=KEY" is read as one
        // word and refused. A trailing carriage return counts as whitespace and does no harm.
        std::istringstream words(line);
        std::string field, equals, value, extra;
        words >> field >> equals >> value;
        if ((field != "public" && field != "secret") || equals != "=" || value.empty() ||
            (words >> extra)) {
            // Gives the line number but not the text, which may hold a secret key.
            badKeyFile(path, "line " + std::to_string(number) +
                                 ": expected \"public = KEY\" or \"secret = KEY\"");
        }
        lines.emplace_back(field, value);
    }
    return lines;
}

Key decodeKey(const std::string& path, const std::string& field, const std::string& text) {
    Key key{};
    // Z85 turns 5 characters into 4 bytes, so 40 characters fill the 32 bytes of a Key exactly.
    // The length is tested first because the decoder writes as many bytes as the text calls for.
    if (text.size() != 40 || zmq_z85_decode(key.data(), text.c_str()) == nullptr) {
        badKeyFile(path, "holds a " + field + " key that is not 40 Z85 characters");
    }
    return key;
}

void writeFile(const std::string& path, const std::string& text, mode_t mode) {
    // O_EXCL through "x": an existing key is never replaced.
    std::FILE* file = std::fopen(path.c_str(), "wx");
    if (file == nullptr) {
        throw std::runtime_error("cannot write key file " + quoted(path) + ": " +
                                 std::strerror(errno));
    }
    // The mode is set on the open file before any text goes in, so the key is never written under
    // the default permissions, and the umask does not alter the result.
    const bool written = ::fchmod(fileno(file), mode) == 0 &&
                         std::fwrite(text.data(), 1, text.size(), file) == text.size();
    // Saved now because fclose may change errno.
    const int error = errno;
    // fclose comes first in the test so that the file is closed even after a failed write. It also
    // flushes buffered text, so a full disk may show only here. The partial file is removed, or
    // the exclusive open would refuse the next attempt.
    if (std::fclose(file) != 0 || !written) {
        std::remove(path.c_str());
        throw std::runtime_error("cannot write key file " + quoted(path) + ": " +
                                 std::strerror(written ? errno : error));
    }
}

} // namespace

namespace detail {

void checkEndpoint(const std::string& endpoint, bool bind) {
    if (endpoint.rfind("ipc://", 0) == 0) {
        if (endpoint.size() == 6) {
            badEndpoint(endpoint, "names no path");
        }
        return;
    }
    if (endpoint.rfind("inproc://", 0) == 0) {
        badEndpoint(endpoint, "is not supported: every bridge node has its own ZeroMQ context, "
                              "use ipc:// within one machine");
    }
    std::string host, port;
    if (endpoint.rfind("tcp://", 0) != 0 || !splitTcp(endpoint, host, port)) {
        badEndpoint(endpoint, "is not of the form tcp://HOST:PORT or ipc://PATH");
    }
    if (port == "*") {
        if (!bind) {
            badEndpoint(endpoint, "has the port \"*\", which only a binding side may use");
        }
        return;
    }
    const bool digits =
        std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; });
    // The order matters: std::stoul runs only on one to five digits, so it can neither throw nor
    // overflow. "123456" fails on length, "99999" on range. Port 0 passes only when binding.
    if (!digits || port.size() > 5 || std::stoul(port) > 65535 ||
        (!bind && std::stoul(port) == 0)) {
        badEndpoint(endpoint,
                    "has no valid port (1 to 65535" + std::string(bind ? ", or *)" : ")"));
    }
}

bool isLocalEndpoint(const std::string& endpoint) {
    if (endpoint.rfind("ipc://", 0) == 0) {
        return true;
    }
    std::string host, port;
    return endpoint.rfind("tcp://", 0) == 0 && splitTcp(endpoint, host, port) &&
           isLoopbackHost(host);
}

KeyPair readSecretKeyFile(const std::string& path) {
    struct stat status {};
    // Through a link too: what counts is the file read. Another user could read or replace it.
    const bool found = ::stat(path.c_str(), &status) == 0;
    if (found && status.st_uid != ::geteuid()) {
        badKeyFile(path, "is owned by " + userName(status.st_uid) +
                             ", not by the user running this program (" + userName(::geteuid()) +
                             ")");
    }
    // Any group or other bit is enough, not just read: mode 0640 leaves 040 and is refused, 0600
    // leaves 0.
    if (found && (status.st_mode & 077) != 0) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(status.st_mode & 07777));
        badKeyFile(path, std::string("can be read by other users (mode ") + mode +
                             "): run chmod 600 on it");
    }
    KeyPair pair;
    bool havePublic = false, haveSecret = false;
    // If a field appears twice, the later line wins.
    for (const auto& [field, text] : readKeyLines(path)) {
        const Key key = decodeKey(path, field, text);
        (field == "public" ? pair.publicKey : pair.secretKey) = key;
        (field == "public" ? havePublic : haveSecret) = true;
    }
    if (!havePublic || !haveSecret) {
        badKeyFile(path, "holds no key pair (a \"public = KEY\" and a \"secret = KEY\" line)");
    }
    // 32 bytes encode to 40 characters, plus the terminating null.
    char secretText[41], derived[41], publicText[41];
    zmq_z85_encode(secretText, pair.secretKey.data(), pair.secretKey.size());
    zmq_z85_encode(publicText, pair.publicKey.data(), pair.publicKey.size());
    // Derives the public key from the secret one and compares the texts, so halves of two
    // different pairs are caught here.
    const bool matches =
        zmq_curve_public(derived, secretText) == 0 && std::memcmp(derived, publicText, 40) == 0;
    std::memset(secretText, 0, sizeof secretText);
    if (!matches) {
        badKeyFile(path, "holds a public key that does not belong to its secret key");
    }
    return pair;
}

Key readPublicKeyFile(const std::string& path) {
    // Every line is parsed before the first public key is taken, so a malformed line further down
    // still fails the file. Secret lines are passed over undecoded, which lets a .key file serve
    // too.
    for (const auto& [field, text] : readKeyLines(path)) {
        if (field == "public") {
            return decodeKey(path, field, text);
        }
    }
    badKeyFile(path, "holds no \"public = KEY\" line");
}

std::map<Key, std::string> readAllowedKeys(const std::string& path) {
    std::map<Key, std::string> allowed;
    std::error_code error;
    // A path that does not exist is not a directory either, so it takes the file branch and fails
    // there with the reason.
    if (fs::is_directory(path, error)) {
        std::vector<fs::path> files;
        for (const auto& entry : fs::directory_iterator(path, error)) {
            if (entry.path().extension() == ".pub" && entry.is_regular_file(error)) {
                files.push_back(entry.path());
            }
        }
        // Directory order is unspecified, and emplace keeps the first name for a repeated key.
        // Sorting makes that repeatable: with the same key in a.pub and b.pub, the name is "a".
        std::sort(files.begin(), files.end());
        for (const fs::path& file : files) {
            // One unreadable or malformed .pub file throws and fails the whole load, rather than
            // being skipped.
            allowed.emplace(readPublicKeyFile(file.string()), file.stem().string());
        }
    } else {
        // All keys of a single file share its stem as their name: "peers.txt" gives "peers" for
        // each.
        const std::string name = fs::path(path).stem().string();
        for (const auto& [field, text] : readKeyLines(path)) {
            if (field == "public") {
                allowed.emplace(decodeKey(path, field, text), name);
            }
        }
    }
    if (allowed.empty()) {
        throw std::invalid_argument("allowed keys " + quoted(path) +
                                    " hold no public key (a directory of .pub files, or a file "
                                    "of \"public = KEY\" lines)");
    }
    return allowed;
}

} // namespace detail

// Creates NAME.key and NAME.pub in `directory`, which must already exist. Neither file may exist
// beforehand, as writeFile refuses to replace one.
KeyFiles writeKeyPair(const std::string& directory, const std::string& name) {
    if (name.empty() || name.find('/') != std::string::npos) {
        throw std::invalid_argument("key name " + quoted(name) +
                                    " must be a plain file name without \"/\"");
    }
    char publicText[41], secretText[41];
    if (zmq_curve_keypair(publicText, secretText) != 0) {
        throw std::runtime_error(std::string("cannot draw a CURVE key pair: ") +
                                 zmq_strerror(zmq_errno()));
    }
    KeyFiles files{directory + "/" + name + ".key", directory + "/" + name + ".pub"};
    // Holds both halves because readSecretKeyFile requires both; the leading "#" makes the first
    // line a comment to the parser.
    std::string secret = "# CURVE key pair \"" + name +
                         "\" of a quenor bridge: keep this file secret\npublic = " + publicText +
                         "\nsecret = " + secretText + "\n";
    std::memset(secretText, 0, sizeof secretText);
    try {
        writeFile(files.secretFile, secret, 0600);
    } catch (...) {
        std::fill(secret.begin(), secret.end(), '\0');
        throw;
    }
    std::fill(secret.begin(), secret.end(), '\0');
    try {
        writeFile(files.publicFile,
                  "# CURVE public key \"" + name + "\" of a quenor bridge\npublic = " + publicText +
                      "\n",
                  0644);
    } catch (...) {
        // Without its public half the new secret file is taken back, so a failure leaves no half
        // pair and a retry under the same name is not refused because of it.
        std::remove(files.secretFile.c_str());
        throw;
    }
    return files;
}

} // namespace qn::zmq
