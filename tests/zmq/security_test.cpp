/*
 * Covers the rules for bridge endpoints and for the key files. Key tests write real pairs with
 * writeKeyPair into a temporary directory, then read them back through readSecretKeyFile,
 * readPublicKeyFile or readAllowedKeys. Damaged files are put together from pieces of valid ones,
 * so that a single rule is broken in each. Bad endpoints and unusable key files raise
 * invalid_argument, while a pair that cannot be written raises runtime_error.
 */
#include "zmq/security.hpp"

#include <qn/zmq/keys.hpp>

#include "expect_throw.hpp"
#include "temp_dir.hpp"

#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

namespace {

using namespace qn::zmq::detail;

// Gives an empty string for a file that cannot be opened.
std::string slurp(const std::string& path) {
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The temporary stream closes at the end of its statement, so the text is on file before the mode
// changes. The chmod is needed on every call, because rewriting an existing file keeps its old
// mode and creating one is subject to the umask.
void write(const std::string& path, const std::string& text, mode_t mode = 0600) {
    std::ofstream(path) << text;
    ::chmod(path.c_str(), mode);
}

// The value after "NAME = " in a key file.
std::string field(const std::string& text, const std::string& name) {
    // The name must occur in the text. For "public" the value starts 6 + 3 = 9 characters after
    // the match, the 3 being " = ", and a Z85 key is 40 characters long.
    const std::size_t at = text.find(name + " = ");
    return text.substr(at + name.size() + 3, 40);
}

TEST(BridgeEndpoint, FormsAndPlacesAreChecked) {
    const struct {
        const char* endpoint;
        bool bind;
        const char* error; // empty: accepted
        bool local;
    } cases[] = {
        {"tcp://127.0.0.1:5555", false, "", true},
        {"tcp://127.1.2.3:*", true, "", true},
        {"tcp://localhost:80", false, "", true},
        {"tcp://[::1]:5555", false, "", true},
        {"tcp://lo:0", true, "", true},
        {"ipc:///tmp/x.sock", false, "", true},
        {"tcp://10.0.0.5:5555", false, "", false},
        {"tcp://*:5555", true, "", false},
        {"tcp://0.0.0.0:5555", true, "", false},
        {"tcp://127.0.0.1.example.org:5555", false, "", false},
        {"tcp://camera-host:5555", false, "", false},
        {"tcp://127.0.0.1:*", false,
         "endpoint \"tcp://127.0.0.1:*\" has the port \"*\", which only a binding side may use",
         true},
        {"tcp://127.0.0.1:0", false,
         "endpoint \"tcp://127.0.0.1:0\" has no valid port (1 to 65535)", true},
        {"tcp://127.0.0.1:65536", true,
         "endpoint \"tcp://127.0.0.1:65536\" has no valid port (1 to 65535, or *)", true},
        {"tcp://127.0.0.1:5x", true,
         "endpoint \"tcp://127.0.0.1:5x\" has no valid port (1 to 65535, or *)", true},
        {"tcp://127.0.0.1", false,
         "endpoint \"tcp://127.0.0.1\" is not of the form tcp://HOST:PORT or ipc://PATH", false},
        {"udp://127.0.0.1:5", false,
         "endpoint \"udp://127.0.0.1:5\" is not of the form tcp://HOST:PORT or ipc://PATH", false},
        {"", false, "endpoint \"\" is not of the form tcp://HOST:PORT or ipc://PATH", false},
        {"ipc://", true, "endpoint \"ipc://\" names no path", true},
        {"inproc://x", true,
         "endpoint \"inproc://x\" is not supported: every bridge node has its own ZeroMQ "
         "context, use ipc:// within one machine",
         false},
    };
    for (const auto& c : cases) {
        if (*c.error == '\0') {
            EXPECT_NO_THROW(checkEndpoint(c.endpoint, c.bind)) << c.endpoint;
        } else {
            EXPECT_THROW_MSG(checkEndpoint(c.endpoint, c.bind), std::invalid_argument, c.error);
        }
        // Asked for refused endpoints too, so it must give an answer for malformed text instead of
        // throwing.
        EXPECT_EQ(isLocalEndpoint(c.endpoint), c.local) << c.endpoint;
    }
}

TEST(BridgeKeys, WrittenPairsReadBackAndTheSecretStaysWithItsOwner) {
    qn::test::TempDir dir;
    const qn::zmq::KeyFiles files = qn::zmq::writeKeyPair(dir.path(), "camera");
    EXPECT_EQ(files.secretFile, dir / "camera.key");
    EXPECT_EQ(files.publicFile, dir / "camera.pub");
    struct stat status {};
    ASSERT_EQ(::stat(files.secretFile.c_str(), &status), 0);
    // The mask drops the file type bits and leaves the permissions.
    EXPECT_EQ(status.st_mode & 0777, 0600u);

    const std::string secretText = slurp(files.secretFile);
    const std::string publicText = slurp(files.publicFile);
    EXPECT_EQ(publicText.find("secret"), std::string::npos);
    EXPECT_EQ(field(secretText, "public"), field(publicText, "public"));

    const KeyPair pair = readSecretKeyFile(files.secretFile);
    EXPECT_EQ(pair.publicKey, readPublicKeyFile(files.publicFile));
    // A secret key file also has a "public" line, so it can be read where a public key is wanted.
    EXPECT_EQ(readPublicKeyFile(files.secretFile), pair.publicKey);
    EXPECT_NE(pair.secretKey, pair.publicKey);

    // Writing under a used name must fail, or a key already in use would be lost.
    EXPECT_THROW_MSG(qn::zmq::writeKeyPair(dir.path(), "camera"), std::runtime_error,
                     "cannot write key file \"" + files.secretFile + "\": File exists");
    EXPECT_THROW_MSG(qn::zmq::writeKeyPair(dir.path(), "a/b"), std::invalid_argument,
                     "key name \"a/b\" must be a plain file name without \"/\"");
    EXPECT_THROW_MSG(qn::zmq::writeKeyPair(dir / "missing", "x"), std::runtime_error,
                     "cannot write key file \"" + dir / "missing/x.key" +
                         "\": No such file or directory");
}

TEST(BridgeKeys, BadKeyFilesAreNamedWithoutShowingAKey) {
    qn::test::TempDir dir;
    const qn::zmq::KeyFiles one = qn::zmq::writeKeyPair(dir.path(), "one");
    const qn::zmq::KeyFiles two = qn::zmq::writeKeyPair(dir.path(), "two");
    // Each half is valid by itself, but they come from different pairs, which gives the mismatch
    // case below.
    const std::string onePublic = field(slurp(one.publicFile), "public");
    const std::string twoSecret = field(slurp(two.secretFile), "secret");

    const std::string path = dir / "bad.key";
    const struct {
        std::string text;
        mode_t mode;
        std::string error;
    } cases[] = {
        {slurp(one.secretFile), 0640,
         "can be read by other users (mode 0640): run chmod 600 on it"},
        {"public = " + onePublic + "\n", 0600,
         "holds no key pair (a \"public = KEY\" and a \"secret = KEY\" line)"},
        {"public = " + onePublic + "\nsecret = " + twoSecret + "\n", 0600,
         "holds a public key that does not belong to its secret key"},
        {"public: " + onePublic + "\n", 0600,
         "line 1: expected \"public = KEY\" or \"secret = KEY\""},
        {"# comment\n\npublic = " + onePublic + " extra\n", 0600,
         "line 3: expected \"public = KEY\" or \"secret = KEY\""},
        {"public = short\nsecret = " + twoSecret + "\n", 0600,
         "holds a public key that is not 40 Z85 characters"},
        {"public = " + onePublic + "\nsecret = " + std::string(40, '"') + "\n", 0600,
         "holds a secret key that is not 40 Z85 characters"},
    };
    for (const auto& c : cases) {
        write(path, c.text, c.mode);
        EXPECT_THROW_MSG(readSecretKeyFile(path), std::invalid_argument,
                         "key file \"" + path + "\" " + c.error);
    }
    EXPECT_THROW_MSG(readSecretKeyFile(dir / "none.key"), std::invalid_argument,
                     "key file \"" + dir / "none.key" +
                         "\" cannot be read: No such file or directory");
    write(path, "# nothing\n");
    EXPECT_THROW_MSG(readPublicKeyFile(path), std::invalid_argument,
                     "key file \"" + path + "\" holds no \"public = KEY\" line");
}

TEST(BridgeKeys, ASecretKeyFileOfAnotherUserIsRefusedDirectlyAndThroughALink) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "giving a file to another user needs root";
    }
    qn::test::TempDir dir;
    const qn::zmq::KeyFiles files = qn::zmq::writeKeyPair(dir.path(), "theirs");
    // Root can still open the file after this, so the refusal must come from the owner check and
    // not from a failed open.
    ASSERT_EQ(::chown(files.secretFile.c_str(), 65534, 65534), 0);
    // The link itself belongs to root. Looking at its owner instead of the target's would let the
    // key through.
    const std::string link = dir / "link.key";
    ASSERT_EQ(::symlink(files.secretFile.c_str(), link.c_str()), 0);
    const passwd* owner = ::getpwuid(65534);
    // The name is copied before the next getpwuid call, which may overwrite the entry returned
    // here. Systems without an entry for this uid give null, and then the number stands alone.
    const std::string ownerName =
        owner ? "user " + std::string(owner->pw_name) + " (uid 65534)" : "uid 65534";
    const passwd* self = ::getpwuid(::geteuid());
    const std::string selfName = self ? "user " + std::string(self->pw_name) + " (uid 0)" : "uid 0";
    for (const std::string& path : {files.secretFile, link}) {
        EXPECT_THROW_MSG(readSecretKeyFile(path), std::invalid_argument,
                         "key file \"" + path + "\" is owned by " + ownerName +
                             ", not by the user running this program (" + selfName + ")");
    }
}

TEST(BridgeKeys, AllowedKeysComeFromADirectoryOrAFile) {
    qn::test::TempDir dir;
    boost::filesystem::create_directories(dir / "allowed");
    const qn::zmq::KeyFiles a = qn::zmq::writeKeyPair(dir / "allowed", "a");
    const qn::zmq::KeyFiles b = qn::zmq::writeKeyPair(dir / "allowed", "b");
    const Key aKey = readPublicKeyFile(a.publicFile);
    const Key bKey = readPublicKeyFile(b.publicFile);

    // The secret .key files beside them are not taken as allowed keys.
    const std::map<Key, std::string> fromDirectory = readAllowedKeys(dir / "allowed");
    // Each key maps to its file's name without ".pub".
    EXPECT_EQ(fromDirectory, (std::map<Key, std::string>{{aKey, "a"}, {bKey, "b"}}));

    write(dir / "senders.txt", "# two senders\npublic = " + field(slurp(a.publicFile), "public") +
                                   "\npublic = " + field(slurp(b.publicFile), "public") + "\n");
    EXPECT_EQ(readAllowedKeys(dir / "senders.txt").size(), 2u);

    // A place without keys is an error, not an empty list.
    boost::filesystem::create_directories(dir / "empty");
    EXPECT_THROW_MSG(readAllowedKeys(dir / "empty"), std::invalid_argument,
                     "allowed keys \"" + dir / "empty" +
                         "\" hold no public key (a directory of .pub files, or a file of "
                         "\"public = KEY\" lines)");
}

} // namespace
