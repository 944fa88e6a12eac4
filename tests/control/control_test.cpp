/*
 * Starts a small application with the control endpoint and checks over HTTP what it serves, what
 * it refuses and with which status and error text. Running brings the application up in its
 * constructor and quits it in its destructor; its get() and change() send the headers the endpoint
 * accepts, while tests of refusals call httpRequest() directly to choose their own. Log capture,
 * environment and token files must be in place before a Running is built, because the endpoint
 * uses them while starting. The tracing metrics are checked on a tree description filled in by
 * hand, so that their numbers are exact.
 */
#include <qn/control/control.hpp>

#include "http_client.hpp"
#include "routes.hpp"
#include "runtime_dir.hpp"

#include <args.hpp>
#include <expect_throw.hpp>
#include <log_capture.hpp>
#include <temp_dir.hpp>

#include <qn/application.hpp>
#include <qn/property.hpp>
#include <qn/typed.hpp>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <thread>

namespace {

using boost::beast::http::verb;
using Json = nlohmann::json;
using qn::test::httpRequest;

struct Frame : qn::Message<Frame> {
    static constexpr const char* typeName = "test::Frame";
};

// Offers one property for each kind of refusal the tests provoke: a range, a list of choices and a
// read-only value. None is wrapped in qn::live(), so even a valid new width is refused while the
// tree runs.
class Camera : public qn::NodeBase {
public:
    Camera() {
        // A subscriber of the program's own, beside the endpoint's counting one.
        frames_->subscribe([](const auto&) {});
        addProperty("width", qn::bindProperty(width_, "frame width", qn::range(1, 4096)));
        addProperty("codec", qn::bindProperty(codec_, "codec", qn::oneOf({"raw", "jpeg"})));
        addProperty("format", qn::bindProperty(format_, "pixel format", qn::readOnly()));
    }

private:
    int width_ = 640;
    std::string codec_ = "raw";
    std::string format_ = "gray8";
    qn::Output<Frame>* frames_ = emplaceOutput<qn::Output<Frame>>("frames");
};

// Publishing gives the camera's properties a second name: camera_width stands for camera.width.
// The tests use both spellings, and the saved settings use the published one.
class Root : public qn::NodeBase {
public:
    Root() {
        emplaceNode<Camera>("camera");
        publishChildProperties("camera", "camera_");
    }
};

// An application with the endpoint, running its tree from construction to destruction.
class Running {
public:
    // The order matters. The control node joins the tree before the properties are loaded, so that
    // words such as --control.address=unix find their property, and the tree starts last, with its
    // settings in place. If a step throws, the object was never complete: its destructor, and with
    // it quit(), does not run, but the members built so far are destroyed. Tests of bad settings
    // rely on this and expect the failure from the construction itself.
    explicit Running(std::vector<std::string> words = {}) : args_(std::move(words)) {
        argv_ = args_.argv();
        app_ = std::make_unique<qn::Application>(args_.argc(), argv_, std::make_unique<Root>());
        control_ = &qn::control::enableControl(*app_);
        // Settings live in the temporary directory, so a save writes there and the test can read
        // the file back.
        app_->setConfigFile(dir_ / "settings.json");
        app_->loadProperties();
        if (!app_->run()) {
            throw std::runtime_error("the tree did not start");
        }
    }
    // Also runs after a test has already ended the application through /quit, so quit() may be
    // called on an application whose state is Quit.
    ~Running() { app_->quit(); }

    qn::Application& app() { return *app_; }
    qn::control::ControlNode& control() { return *control_; }
    std::string address() const { return control_->address(); }
    // Worked out anew on each call, because the address follows the endpoint's state: the port is
    // chosen at the start, and after the quit the address is empty.
    std::string host() const { return qn::test::hostOf(address()); }
    const qn::test::TempDir& dir() const { return dir_; }

    qn::test::HttpAnswer get(const std::string& target) {
        return httpRequest(address(), verb::get, target, {{"Host", host()}});
    }
    // Sends what a client outside a browser would: the right Host, a JSON content type and no
    // Origin. Without the content type a change is answered with 415 before its route runs.
    qn::test::HttpAnswer change(verb method, const std::string& target, const std::string& body) {
        return httpRequest(address(), method, target,
                           {{"Host", host()}, {"Content-Type", "application/json"}}, body);
    }

private:
    // Members are destroyed in reverse order, so the application goes before the arguments it was
    // built from and before the directory that holds its settings file.
    qn::test::TempDir dir_;
    qn::test::Args args_;
    char** argv_ = nullptr;
    std::unique_ptr<qn::Application> app_;
    qn::control::ControlNode* control_ = nullptr;
};

// at() throws when the answer has no "errors", so an unexpected success stops the test here
// instead of being compared as an empty list.
std::vector<std::string> errorsOf(const qn::test::HttpAnswer& answer) {
    return Json::parse(answer.body).at("errors").get<std::vector<std::string>>();
}

// Sets an environment variable for one test.
class ScopedEnvironment {
public:
    ScopedEnvironment(const char* name, const std::string& value) : name_(name) {
        // The old value is copied before setenv() runs, since the pointer from getenv() may no
        // longer hold after the variable changes.
        if (const char* old = std::getenv(name)) {
            old_ = old;
        }
        ::setenv(name, value.c_str(), 1);
    }
    // An absent variable is not the same as an empty one: the optional keeps them apart, so a
    // variable that was not set before is removed again instead of being left empty.
    ~ScopedEnvironment() {
        if (old_) {
            ::setenv(name_, old_->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }

private:
    // Kept as a pointer, not a copy, so the name must outlive the object; the tests pass string
    // literals.
    const char* name_;
    std::optional<std::string> old_;
};

std::string writeToken(const std::string& path, const std::string& token, mode_t mode) {
    // The temporary stream is closed at the end of this statement, so the token is on disk before
    // the mode changes. The mode is set by chmod because the umask would narrow the one given at
    // creation, and a test needs exactly 0644.
    std::ofstream(path) << token << "\n";
    ::chmod(path.c_str(), mode);
    return path;
}

} // namespace

TEST(ControlEndpoint, ListensOnTheLoopbackAtAFreePortAndSaysWhereInOneLine) {
    // Captures from before the start, because the line with the address is logged while the
    // application comes up.
    qn::test::LogCapture log;
    Running running;
    const std::string address = running.address();
    // 17 is the length of the prefix: 7 characters of scheme, 9 of address and the colon. What
    // follows is the port, which differs from run to run.
    ASSERT_EQ(address.compare(0, 17, "http://127.0.0.1:"), 0) << address;
    const std::vector<std::string> lines = log.texts(qn::LogKind::Progress);
    // The whole line has to match, and exactly one may do so: a second announcement fails as much
    // as a missing one.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "control: " + address), 1);
    EXPECT_EQ(running.get("/tree").status, 200u);
}

// Each request a page of another site could make through the user's browser, or a client that
// does not name the endpoint, is refused before any route runs.
TEST(ControlEndpoint, RefusesOtherHostsOtherOriginsAndChangesWithoutJson) {
    Running running;
    const std::string host = running.host();
    struct Case {
        const char* what;
        verb method;
        const char* target;
        std::map<std::string, std::string> headers;
        unsigned status;
        std::string error;
    };
    // Each request is wrong in one respect and otherwise acceptable, so the status shows which
    // check refused it: 403 for a foreign Host, Origin or site, 415 for a body not declared as
    // JSON. The form post, for example, carries the right Host and no Origin, and fails by its
    // content type alone.
    const std::vector<Case> cases = {
        {"a name resolving to the loopback",
         verb::get,
         "/tree",
         {{"Host", "attacker.example:80"}},
         403,
         "the Host \"attacker.example:80\" is not this endpoint's"},
        {"no Host at all", verb::get, "/tree", {}, 403, "the Host \"\" is not this endpoint's"},
        {"another site's page",
         verb::post,
         "/quit",
         {{"Host", host},
          {"Origin", "http://attacker.example"},
          {"Content-Type", "application/json"}},
         403,
         "a change from the origin \"http://attacker.example\" is refused: only the endpoint's "
         "own page may change it"},
        {"a sandboxed page",
         verb::post,
         "/quit",
         {{"Host", host}, {"Origin", "null"}, {"Content-Type", "application/json"}},
         403,
         "a change from the origin \"null\" is refused: only the endpoint's own page may change "
         "it"},
        {"a cross-site fetch without Origin",
         verb::put,
         "/properties",
         {{"Host", host}, {"Sec-Fetch-Site", "cross-site"}, {"Content-Type", "application/json"}},
         403,
         "a change from another site is refused"},
        {"a form post",
         verb::post,
         "/quit",
         {{"Host", host}, {"Content-Type", "application/x-www-form-urlencoded"}},
         415,
         "a change needs a JSON body (Content-Type: application/json)"},
        {"no body type",
         verb::post,
         "/save",
         {{"Host", host}},
         415,
         "a change needs a JSON body (Content-Type: application/json)"},
    };
    for (const Case& c : cases) {
        const qn::test::HttpAnswer answer =
            httpRequest(running.address(), c.method, c.target, c.headers, "{}");
        EXPECT_EQ(answer.status, c.status) << c.what;
        // The list must hold this one text and nothing else, so a refusal may not add errors from
        // later checks.
        EXPECT_EQ(errorsOf(answer), std::vector<std::string>{c.error}) << c.what;
    }
    EXPECT_EQ(running.app().state(), qn::Application::State::Running);
    // The endpoint's own page, named either way, may change things.
    const auto fromPage =
        httpRequest(running.address(), verb::post, "/save",
                    {{"Host", "localhost:" + host.substr(host.rfind(':') + 1)},
                     {"Origin", "http://localhost:" + host.substr(host.rfind(':') + 1)},
                     {"Content-Type", "application/json; charset=utf-8"}},
                    "{}");
    EXPECT_EQ(fromPage.status, 200u) << fromPage.body;
}

TEST(ControlEndpoint, OffTheLoopbackNeedsATokenFileThatOnlyItsOwnerReads) {
    qn::test::TempDir dir;
    // Each file breaks one rule only. The open one holds 20 characters, enough for the minimum of
    // 16, but has mode 0644; the short one has the accepted mode 0600 but holds 4 characters.
    const std::string open = writeToken(dir / "open", "0123456789abcdef0123", 0644);
    const std::string shortToken = writeToken(dir / "short", "tiny", 0600);
    struct Case {
        std::vector<std::string> words;
        std::string failure;
    };
    const std::vector<Case> cases = {
        {{"--control.address=0.0.0.0"},
         "control: the address 0.0.0.0 is off the loopback; serving it needs a token file "
         "(control.token_file)"},
        {{"--control.address=localhost"}, "control: \"localhost\" is no IP address (nor \"unix\")"},
        {{"--control.token_file=" + open},
         "control: the token file " + open +
             ": others may read it (mode 0644); it must be 0600 or 0400"},
        {{"--control.token_file=" + shortToken},
         "control: the token file " + shortToken +
             " must hold a token of at least 16 characters on its first line"},
    };
    for (const Case& c : cases) {
        // The macro takes the declaration as its statement, so the failure has to come out of
        // Running's constructor; a tree that started with such settings would fail the test.
        EXPECT_THROW_MSG(Running running(c.words), std::exception, c.failure);
    }
}

TEST(ControlEndpoint, WithATokenEveryRequestCarriesItAndNoLineShowsIt) {
    qn::test::TempDir dir;
    const std::string token = "s3cret-token-0123456789";
    const std::string file = writeToken(dir / "token", token, 0600);
    qn::test::LogCapture log;
    Running running({"--control.token_file=" + file});
    const std::string host = running.host();
    // In turn: no header, another token, the right token under another scheme, and the right token
    // with one character more. The last one rules out a comparison that looks at the beginning
    // only.
    const std::vector<std::string> refused = {std::string(), "Bearer wrong-token-0123456789",
                                              "Basic " + token, "Bearer " + token + "x"};
    for (const std::string& authorization : refused) {
        std::map<std::string, std::string> headers{{"Host", host}};
        // The empty text stands for a request without the header, not for one with an empty
        // header.
        if (!authorization.empty()) {
            headers["Authorization"] = authorization;
        }
        const auto answer = httpRequest(running.address(), verb::get, "/tree", headers);
        EXPECT_EQ(answer.status, 401u) << authorization;
        EXPECT_EQ(errorsOf(answer), std::vector<std::string>{"this endpoint needs its token"});
    }
    // Only the page is served without it (it holds no secret and asks for the token); the
    // other routes, other methods on "/" and a page of another Host are refused.
    const auto page =
        httpRequest(running.address(), verb::get, "/?from=bookmark", {{"Host", host}});
    EXPECT_EQ(page.status, 200u);
    EXPECT_EQ(page.body, qn::control::detail::kPage);
    // The exception for the page covers GET on "/" alone: POST and HEAD on the same path need the
    // token like the other routes. The requests that change something carry the JSON content type,
    // so it is the missing token that refuses them, with 401 and not 415.
    const std::pair<verb, std::string> routes[] = {
        {verb::get, "/metrics"},    {verb::get, "/properties/camera_width"},
        {verb::put, "/properties"}, {verb::post, "/quit"},
        {verb::post, "/"},          {verb::head, "/"}};
    for (const auto& [method, target] : routes) {
        const auto answer = httpRequest(running.address(), method, target,
                                        {{"Host", host}, {"Content-Type", "application/json"}},
                                        method == verb::put ? R"({"camera.width": "1"})" : "");
        EXPECT_EQ(answer.status, 401u) << target;
    }
    // The Host check also covers the page that needs no token: the same GET on "/" that was served
    // above gets 403 under a foreign name.
    EXPECT_EQ(httpRequest(running.address(), verb::get, "/", {{"Host", "evil.example:80"}}).status,
              403u);
    EXPECT_EQ(running.app().state(), qn::Application::State::Running);
    const auto allowed = httpRequest(running.address(), verb::get, "/tree",
                                     {{"Host", host}, {"Authorization", "Bearer " + token}});
    EXPECT_EQ(allowed.status, 200u);
    EXPECT_EQ(allowed.body.find(token), std::string::npos);
    // Saves while the token is in use, to show that the settings file does not receive its text.
    running.app().writeToConfig();
    std::ifstream saved(running.dir() / "settings.json");
    // The extra parentheses keep this from being parsed as a function declaration. The stream
    // buffer iterator reads the characters unchanged, white space included, and {} is its end.
    const std::string settings((std::istreambuf_iterator<char>(saved)), {});
    EXPECT_EQ(settings.find(token), std::string::npos);
    // The capture began before the start and covers the refused requests too, so a token echoed
    // from a wrong "Basic" or overlong header would be found here.
    for (const auto& line : log.lines()) {
        EXPECT_EQ(line.second.find(token), std::string::npos) << line.second;
    }
}

TEST(ControlEndpoint, ServesAUnixSocketInTheRuntimeDirectoryAndAnnouncesIt) {
    qn::test::TempDir dir;
    // Set before the endpoint starts, which places its socket below this directory. Being declared
    // after dir, it restores the variable before the directory goes.
    ScopedEnvironment runtime("XDG_RUNTIME_DIR", dir.path());
    std::string announcement;
    {
        // The inner block ends the application while the directory still exists, so that the
        // checks after it can see what the endpoint left behind.
        Running running({"--control.address=unix"});
        const std::string address = running.address();
        ASSERT_EQ(address.compare(0, 5, "unix:"), 0) << address;
        const std::string socket = address.substr(5);
        // The 8 counts the characters of "/quenor/", so the comparison covers the directory and
        // its closing slash but not the name of the socket itself.
        EXPECT_EQ(socket.compare(0, dir.path().size() + 8, dir.path() + "/quenor/"), 0) << socket;
        struct stat info {};
        ASSERT_EQ(::stat((dir / "quenor").c_str(), &info), 0);
        // The mask keeps the nine permission bits and drops the file type. Together the modes
        // admit only the owner: 0700 on the directory, and below it 0600 on the socket.
        EXPECT_EQ(info.st_mode & 0777u, 0700u);
        ASSERT_EQ(::stat(socket.c_str(), &info), 0);
        EXPECT_TRUE(S_ISSOCK(info.st_mode));
        EXPECT_EQ(info.st_mode & 0777u, 0600u);

        // A Unix socket has no port, so plain "localhost" is accepted as the Host. Other names are
        // still refused, although the request came through the owner's own socket.
        const auto tree = httpRequest(address, verb::get, "/tree", {{"Host", "localhost"}});
        EXPECT_EQ(tree.status, 200u);
        const auto elsewhere = httpRequest(address, verb::get, "/tree", {{"Host", "evil:1"}});
        EXPECT_EQ(elsewhere.status, 403u);

        // The runtime directory is this test's own, so the one entry found has to be that of this
        // process; its pid confirms it.
        const auto found = qn::control::detail::announcements();
        ASSERT_EQ(found.size(), 1u);
        EXPECT_EQ(found[0].address, address);
        EXPECT_EQ(found[0].pid, static_cast<long>(::getpid()));
        announcement = found[0].file;
    }
    EXPECT_TRUE(qn::control::detail::announcements().empty());
    // The list alone could be empty because a stale entry was passed over, so the file is looked
    // for by its path as well.
    EXPECT_NE(::access(announcement.c_str(), F_OK), 0);
}

TEST(ControlEndpoint, RefusesARuntimeDirectoryOthersMayEnter) {
    qn::test::TempDir dir;
    // The directory is made beforehand with mode 0755, then set to it again by chmod, because
    // mkdir applies the umask: under 077 it would come out as 0700, which is accepted, and nothing
    // would be refused.
    ScopedEnvironment runtime("XDG_RUNTIME_DIR", dir.path());
    ::mkdir((dir / "quenor").c_str(), 0755);
    ::chmod((dir / "quenor").c_str(), 0755);
    EXPECT_THROW_MSG(Running running({"--control.address=unix"}), std::runtime_error,
                     "control: " + (dir / "quenor") +
                         " may be entered by other users (mode 0755); it must be 0700");
}

TEST(ControlEndpoint, GivesOnePropertyOrSaysItHasNone) {
    // The word on the command line names camera.width and the request asks for camera_width. The
    // published name therefore has to show the value and origin of the property it links to, with
    // linkTarget telling which one that is.
    Running running({"--camera.width=800"});
    const auto answer = running.get("/properties/camera_width");
    ASSERT_EQ(answer.status, 200u) << answer.body;
    const Json property = Json::parse(answer.body);
    EXPECT_EQ(property["value"], "800");
    EXPECT_EQ(property["origin"], "command line");
    EXPECT_EQ(property["linkTarget"], "camera.width");
    EXPECT_EQ(property["live"], false);
    const auto missing = running.get("/properties/camera.height");
    EXPECT_EQ(missing.status, 404u);
    EXPECT_EQ(errorsOf(missing), std::vector<std::string>{"no property \"camera.height\""});
}

// All nine keys of the body are wrong, each in its own way, and the answer has to name the nine
// together instead of stopping at the first.
TEST(ControlEndpoint, RefusesASetListingEveryProblemAndChangesNothing) {
    Running running;
    const auto answer = running.change(verb::put, "/properties", R"({
        "camera.width": "0", "camera_codec": "h265", "camera.format": "rgb",
        "camera.height": "2", "camera.codec": ["raw"], "camera_width": "abc",
        "camera.widht": "5", "camera_codek": "raw", "control.prot": "1"})");
    EXPECT_EQ(answer.status, 400u);
    // The errors come in the order of the keys, not of the body, as the JSON library sorts an
    // object's keys: '.' comes before '_', so camera.width precedes camera_codec, and "widht"
    // precedes "width". A suggestion appears only where a known name is close; camera.height gets
    // none.
    EXPECT_EQ(errorsOf(answer),
              (std::vector<std::string>{
                  "camera.codec: an array where a text was expected",
                  "camera.format: \"rgb\" cannot be set: the property is read-only",
                  "unknown key \"camera.height\"",
                  "unknown key \"camera.widht\", did you mean \"camera.width\"?",
                  "camera.width: 0 is below the minimum 1",
                  "camera_codec: \"h265\" is not one of: raw, jpeg",
                  "unknown key \"camera_codek\", did you mean \"camera_codec\"?",
                  "camera_width: cannot convert \"abc\" to int: not a decimal integer",
                  "unknown key \"control.prot\", did you mean \"control.port\"?",
              }));
    // 800 is within the range and given as a number, not a text. It passes the checks of form and
    // value, and what remains is that the property is not live.
    const auto notLive = running.change(verb::put, "/properties", R"({"camera.width": 800})");
    EXPECT_EQ(errorsOf(notLive),
              std::vector<std::string>{"camera.width: not settable while running"});
    // Still the initial width, after one request with bad values and one with a good value that
    // came at the wrong time.
    EXPECT_EQ(running.app().rootNode()->property("camera.width")->value().getAsString(), "640");
    // A body has to be a JSON object: a valid array, an unfinished object and an empty body are
    // each answered with 400.
    for (const std::string body : {"[1]", "{", ""}) {
        const auto bad = running.change(verb::put, "/properties", body);
        EXPECT_EQ(bad.status, 400u) << body;
    }
}

TEST(ControlEndpoint, SavesQuitsAndHasNoSnapshotWithoutARecorder) {
    Running running({"--camera.width=800"});
    const auto saved = running.change(verb::post, "/save", "{}");
    EXPECT_EQ(saved.status, 200u);
    EXPECT_EQ(Json::parse(saved.body)["saved"], running.dir() / "settings.json");
    std::ifstream file(running.dir() / "settings.json");
    const std::string settings((std::istreambuf_iterator<char>(file)), {});
    // The setting given as camera.width is saved under its published name, with its value as text.
    EXPECT_NE(settings.find("\"camera_width\": \"800\""), std::string::npos) << settings;

    const auto snapshot = running.change(verb::post, "/snapshot", "{}");
    // 409 and not 404: the route exists, but nothing has installed a snapshot hook.
    EXPECT_EQ(snapshot.status, 409u);
    EXPECT_EQ(
        errorsOf(snapshot),
        std::vector<std::string>{"recording is off: no recorder takes snapshots in this program"});

    // An unknown path gives 404, while a known path with the wrong method gives 405 and names the
    // method to use.
    EXPECT_EQ(running.get("/nowhere").status, 404u);
    const auto wrongMethod = running.change(verb::post, "/tree", "{}");
    EXPECT_EQ(wrongMethod.status, 405u);
    EXPECT_EQ(errorsOf(wrongMethod), std::vector<std::string>{"POST /tree is not served; use GET"});

    const auto quit = running.change(verb::post, "/quit", "{}");
    // 202 says that the quit was accepted, not that it is done; the application ends in
    // waitUntilQuit(), called from the test's own thread.
    EXPECT_EQ(quit.status, 202u);
    running.app().waitUntilQuit(); // performs the quit the endpoint asked for
    EXPECT_EQ(running.app().state(), qn::Application::State::Quit);
    // The address is empty once the endpoint has stopped, so a caller that keeps asking does not
    // get the address of a closed port.
    EXPECT_TRUE(running.address().empty());
}

// Builds the application step by step instead of through Running, because the hook has to be
// installed between enabling the endpoint and starting the tree.
TEST(ControlEndpoint, RunsTheSnapshotHookARecorderInstalls) {
    qn::test::TempDir dir;
    qn::test::Args args({});
    char** argv = args.argv();
    qn::Application app(args.argc(), argv, std::make_unique<Root>());
    qn::control::ControlNode& control = qn::control::enableControl(app);
    int calls = 0;
    control.setSnapshotHook([&calls] {
        // The first call makes the counter 1 and returns a path, which the answer gives as
        // "snapshot". The second makes it 2 and throws; the endpoint turns the exception into a
        // 409 with its text as the error and goes on serving.
        if (++calls > 1) {
            throw std::logic_error("the recorder is not in snapshot mode");
        }
        return std::string("/records/snapshot-1.qnr");
    });
    app.loadProperties();
    ASSERT_TRUE(app.run());
    const auto answer = httpRequest(
        control.address(), verb::post, "/snapshot",
        {{"Host", qn::test::hostOf(control.address())}, {"Content-Type", "application/json"}},
        "{}");
    EXPECT_EQ(answer.status, 200u);
    EXPECT_EQ(Json::parse(answer.body)["snapshot"], "/records/snapshot-1.qnr");
    const auto refused = httpRequest(
        control.address(), verb::post, "/snapshot",
        {{"Host", qn::test::hostOf(control.address())}, {"Content-Type", "application/json"}},
        "{}");
    EXPECT_EQ(refused.status, 409u);
    EXPECT_EQ(errorsOf(refused), std::vector<std::string>{"the recorder is not in snapshot mode"});
    app.quit();
}

TEST(ControlEndpoint, GivesEachNodesHealthInTheTreeAndTheMetrics) {
    Running running;
    // Set from outside the node while the tree runs. The root is listed first with an empty path
    // and must stay "ok": a failed child does not change its parent's health.
    running.app().rootNode()->node("camera")->reportHealth(qn::Health::Failed, "unplugged");
    const Json tree = Json::parse(running.get("/tree").body);
    EXPECT_EQ(tree["nodes"][0]["health"], (Json{{"state", "ok"}, {"reason", ""}}));
    EXPECT_EQ(tree["nodes"][1]["path"], "camera");
    EXPECT_EQ(tree["nodes"][1]["health"], (Json{{"state", "failed"}, {"reason", "unplugged"}}));
    // The endpoint's own count of the output's messages is no subscriber of the program's.
    EXPECT_EQ(tree["nodes"][1]["outputs"][0]["path"], "camera.frames");
    // The one counted is the subscription Camera makes in its constructor.
    EXPECT_EQ(tree["nodes"][1]["outputs"][0]["otherSubscribers"], 1);
    const auto metrics = running.get("/metrics");
    // The metrics give health as a number: the camera's "failed" in the tree appears here as 2.
    EXPECT_NE(metrics.body.find("quenor_node_health{node=\"camera\"} 2\n"), std::string::npos)
        << metrics.body;
}

TEST(ControlEndpoint, GivesTheStatesAndQueuesInThePrometheusTextFormat) {
    Running running;
    const auto answer = running.get("/metrics");
    EXPECT_EQ(answer.status, 200u);
    EXPECT_EQ(answer.contentType, "text/plain; version=0.0.4; charset=utf-8");
    // Searched as one piece, so the three nodes must follow the TYPE line directly and in this
    // order: the root with its empty path, the camera, then the control node that was added last.
    // While the tree runs, each is in the same state.
    EXPECT_NE(answer.body.find("# TYPE quenor_node_state gauge\n"
                               "quenor_node_state{node=\"\"} 4\n"
                               "quenor_node_state{node=\"camera\"} 4\n"
                               "quenor_node_state{node=\"control\"} 4\n"),
              std::string::npos)
        << answer.body;
}

namespace {

// Takes plain nanosecond counts, so that the test can be compared with the expected seconds by
// eye: 12000 here becomes 1.2e-05 in the metrics.
qn::LatencySummary summaryOf(std::uint64_t count, long p50, long p90, long p99, long max) {
    return qn::LatencySummary{count, std::chrono::nanoseconds(p50), std::chrono::nanoseconds(p90),
                              std::chrono::nanoseconds(p99), std::chrono::nanoseconds(max)};
}

} // namespace

// A queued chain end and a direct input in the middle of a chain, and one output: every line
// tracing adds to the metrics; none for the same tree untraced.
TEST(ControlEndpoint, GivesWhatTracingMeasuredInTheMetricsOnlyWhenTraced) {
    qn::TreeDescription tree;
    // The first node keeps its defaults and stands for the root; it has neither inputs nor outputs
    // and adds no line.
    tree.nodes.resize(3);
    tree.nodes[1].path = "camera";
    qn::OutputDescription frames;
    frames.path = "camera.frames";
    // Of these values the metrics show just the last, 29.5, labelled with the output's path and
    // not with the name given here.
    frames.rate = qn::OutputRate{"root.camera.frames", 90, 29.5};
    tree.nodes[1].outputs.push_back(frames);
    tree.nodes[2].path = "sink";
    qn::InputDescription queued;
    queued.path = "sink.frames";
    // The four summaries are, in order, send to handling, wait in the queue, handling, and age at
    // the chain end. They differ in their numbers, so a mix-up would show: 88 ages against 90
    // messages, for example. The maximum of 12345 ns has to appear as 1.2345e-05, with no digit
    // lost.
    queued.latency = qn::InputLatency{"root.sink.frames",
                                      true,
                                      summaryOf(90, 12000, 25000, 80000, 1500000),
                                      summaryOf(90, 9000, 20000, 70000, 1400000),
                                      summaryOf(90, 2500, 3000, 4000, 12345),
                                      summaryOf(88, 40000, 60000, 90000, 2000000),
                                      true,
                                      false};
    qn::InputDescription direct;
    direct.path = "sink.control";
    // A direct input has no queue and here is no chain end. Its two empty summaries must leave no
    // lines at all, not lines with zeros.
    direct.latency = qn::InputLatency{"root.sink.control",
                                      false,
                                      summaryOf(3, 300, 400, 500, 500),
                                      {},
                                      summaryOf(3, 20, 20, 20, 31),
                                      {},
                                      false,
                                      false};
    qn::InputDescription untraced;
    untraced.path = "sink.spare";
    // The metrics keep this order, so sink.control comes before sink.frames. The third input has
    // no latency and must not appear.
    tree.nodes[2].inputs = {direct, queued, untraced};

    // The measurements are already filled in here, so the empty result depends on the tree's
    // traced flag alone.
    EXPECT_EQ(qn::control::detail::tracingMetrics(tree), "");
    tree.traced = true;
    // The text format wants the lines of one metric together below their HELP and TYPE, so the
    // inputs are gone through once for each metric. The largest values form gauges of their own,
    // since a summary has no place for a maximum.
    EXPECT_EQ(
        qn::control::detail::tracingMetrics(tree),
        "# HELP quenor_input_latency_seconds Latency at the input while tracing is on: "
        "send_to_handling from the send to the start of handling, in_queue the wait in its "
        "queue, handling the handling itself.\n"
        "# TYPE quenor_input_latency_seconds summary\n"
        "quenor_input_latency_seconds{input=\"sink.control\",stage=\"send_to_handling\","
        "quantile=\"0.5\"} 3e-07\n"
        "quenor_input_latency_seconds{input=\"sink.control\",stage=\"send_to_handling\","
        "quantile=\"0.9\"} 4e-07\n"
        "quenor_input_latency_seconds{input=\"sink.control\",stage=\"send_to_handling\","
        "quantile=\"0.99\"} 5e-07\n"
        "quenor_input_latency_seconds_count{input=\"sink.control\",stage=\"send_to_handling\"} 3\n"
        "quenor_input_latency_seconds{input=\"sink.control\",stage=\"handling\",quantile=\"0.5\"} "
        "2e-08\n"
        "quenor_input_latency_seconds{input=\"sink.control\",stage=\"handling\",quantile=\"0.9\"} "
        "2e-08\n"
        "quenor_input_latency_seconds{input=\"sink.control\",stage=\"handling\",quantile=\"0.99\"} "
        "2e-08\n"
        "quenor_input_latency_seconds_count{input=\"sink.control\",stage=\"handling\"} 3\n"
        "quenor_input_latency_seconds{input=\"sink.frames\",stage=\"send_to_handling\","
        "quantile=\"0.5\"} 1.2e-05\n"
        "quenor_input_latency_seconds{input=\"sink.frames\",stage=\"send_to_handling\","
        "quantile=\"0.9\"} 2.5e-05\n"
        "quenor_input_latency_seconds{input=\"sink.frames\",stage=\"send_to_handling\","
        "quantile=\"0.99\"} 8e-05\n"
        "quenor_input_latency_seconds_count{input=\"sink.frames\",stage=\"send_to_handling\"} 90\n"
        "quenor_input_latency_seconds{input=\"sink.frames\",stage=\"in_queue\",quantile=\"0.5\"} "
        "9e-06\n"
        "quenor_input_latency_seconds{input=\"sink.frames\",stage=\"in_queue\",quantile=\"0.9\"} "
        "2e-05\n"
        "quenor_input_latency_seconds{input=\"sink.frames\",stage=\"in_queue\",quantile=\"0.99\"} "
        "7e-05\n"
        "quenor_input_latency_seconds_count{input=\"sink.frames\",stage=\"in_queue\"} 90\n"
        "quenor_input_latency_seconds{input=\"sink.frames\",stage=\"handling\",quantile=\"0.5\"} "
        "2.5e-06\n"
        "quenor_input_latency_seconds{input=\"sink.frames\",stage=\"handling\",quantile=\"0.9\"} "
        "3e-06\n"
        "quenor_input_latency_seconds{input=\"sink.frames\",stage=\"handling\",quantile=\"0.99\"} "
        "4e-06\n"
        "quenor_input_latency_seconds_count{input=\"sink.frames\",stage=\"handling\"} 90\n"
        "# HELP quenor_input_latency_max_seconds The largest latency at the input while tracing "
        "is on, by stage.\n"
        "# TYPE quenor_input_latency_max_seconds gauge\n"
        "quenor_input_latency_max_seconds{input=\"sink.control\",stage=\"send_to_handling\"} "
        "5e-07\n"
        "quenor_input_latency_max_seconds{input=\"sink.control\",stage=\"handling\"} 3.1e-08\n"
        "quenor_input_latency_max_seconds{input=\"sink.frames\",stage=\"send_to_handling\"} "
        "0.0015\n"
        "quenor_input_latency_max_seconds{input=\"sink.frames\",stage=\"in_queue\"} 0.0014\n"
        "quenor_input_latency_max_seconds{input=\"sink.frames\",stage=\"handling\"} 1.2345e-05\n"
        "# HELP quenor_chain_age_seconds Age of the message since its first send, at the start "
        "of handlings of the input that sent nothing further.\n"
        "# TYPE quenor_chain_age_seconds summary\n"
        "quenor_chain_age_seconds{input=\"sink.frames\",quantile=\"0.5\"} 4e-05\n"
        "quenor_chain_age_seconds{input=\"sink.frames\",quantile=\"0.9\"} 6e-05\n"
        "quenor_chain_age_seconds{input=\"sink.frames\",quantile=\"0.99\"} 9e-05\n"
        "quenor_chain_age_seconds_count{input=\"sink.frames\"} 88\n"
        "# HELP quenor_chain_age_max_seconds The largest age at the chain end.\n"
        "# TYPE quenor_chain_age_max_seconds gauge\n"
        "quenor_chain_age_max_seconds{input=\"sink.frames\"} 0.002\n"
        "# HELP quenor_output_rate_per_second Messages the output sent a second, over the last "
        "second, while tracing is on.\n"
        "# TYPE quenor_output_rate_per_second gauge\n"
        "quenor_output_rate_per_second{output=\"camera.frames\"} 29.5\n");

    // The endpoint of an untraced program shows none of it.
    Running running;
    // Looking for the beginning of the name covers the summary and the gauge of the largest
    // latency at once.
    const std::string body = running.get("/metrics").body;
    EXPECT_EQ(body.find("quenor_input_latency"), std::string::npos) << body;
    EXPECT_EQ(body.find("quenor_output_rate"), std::string::npos) << body;
}
