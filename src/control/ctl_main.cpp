// quenor_ctl: the client of the control endpoint, for people and scripts.
#include "runtime_dir.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <nlohmann/json.hpp>

#include <sys/socket.h>
#include <sys/time.h>

#include <cstdlib>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using Json = nlohmann::json;
using qn::control::detail::Announcement;

// Exit statuses as the programs themselves use them: 2 for settings refused (and for a command
// line this client does not understand), 1 for any other failure.
constexpr int kRefused = 2;
constexpr int kFailed = 1;

const char* const kUsage =
    "usage: quenor_ctl [--endpoint ADDRESS | --program NAME] [--token-file FILE] COMMAND\n"
    "commands:\n"
    "  list               the programs with an endpoint in the runtime directory\n"
    "  describe           the running tree as JSON\n"
    "  get PATH...        the value of each property\n"
    "  set PATH=TEXT...   several values at once, all or none; prints what each took\n"
    "  save               writes the configuration file\n"
    "  quit               asks the program to quit\n"
    "  snapshot           asks the recorder for a snapshot\n"
    "  metrics            the counters in the Prometheus text format\n"
    "Without --endpoint or --program, the one program with an endpoint is reached. The token\n"
    "file may also be named by QUENOR_CTL_TOKEN_FILE.\n";

// An error that carries the exit status main() returns for it, so code at any depth can end the
// program with the right one.
struct Failure : std::runtime_error {
    Failure(int s, const std::string& text) : std::runtime_error(text), status(s) {}
    int status;
};

// Any HTTP status lands here, errors included; the callers decide which ones count as success.
struct Reply {
    unsigned status = 0;
    std::string body;
};

void bounded(int fd) {
    const timeval limit{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
}

// Sends one request and reads one whole reply, over a TCP or a Unix socket alike. Errors come out
// as boost::system::system_error, which Client::call turns into a Failure.
template <class Socket>
Reply exchange(Socket& socket, http::request<http::string_body>& request) {
    http::write(socket, request);
    boost::beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    // 64 MiB, as 64 << 20 = 67108864 bytes; Beast's own default for a response is 8 MiB, and a
    // longer body ends the read with an error.
    parser.body_limit(64u << 20);
    http::read(socket, buffer, parser);
    return Reply{parser.get().result_int(), parser.get().body()};
}

// Holds just the address and the token: each call opens its own connection, so nothing carries
// over from one request to the next.
class Client {
public:
    Client(std::string address, std::string token)
        : address_(std::move(address)), token_(std::move(token)) {}

    Reply call(http::verb method, const std::string& target, const std::string& body = {}) {
        // 11 is Beast's notation for HTTP/1.1. As each connection serves a single request,
        // keep-alive is turned off.
        http::request<http::string_body> request{method, target, 11};
        request.keep_alive(false);
        if (!token_.empty()) {
            request.set(http::field::authorization, "Bearer " + token_);
        }
        // Requests other than GET always carry a JSON body, an empty object when the caller gives
        // none. prepare_payload() must follow the body, since it derives Content-Length from it.
        if (method != http::verb::get) {
            request.set(http::field::content_type, "application/json");
            request.body() = body.empty() ? "{}" : body;
            request.prepare_payload();
        }
        asio::io_context io;
        // Only system errors are translated below; a Failure thrown inside passes through with its
        // own status.
        try {
            if (address_.compare(0, 5, "unix:") == 0) {
                asio::local::stream_protocol::socket socket(io);
                socket.connect(asio::local::stream_protocol::endpoint(address_.substr(5)));
                bounded(socket.native_handle());
                request.set(http::field::host, "localhost");
                return exchange(socket, request);
            }
            const std::string prefix = "http://";
            if (address_.compare(0, prefix.size(), prefix) != 0) {
                throw Failure(kRefused, "the endpoint \"" + address_ +
                                            "\" is neither http://HOST:PORT/ nor unix:PATH");
            }
            std::string hostPort = address_.substr(prefix.size());
            hostPort = hostPort.substr(0, hostPort.find('/'));
            // The last colon is the one before the port; an IPv6 host has others inside its
            // brackets.
            const std::size_t colon = hostPort.rfind(':');
            if (colon == std::string::npos) {
                throw Failure(kRefused, "the endpoint \"" + address_ + "\" names no port");
            }
            std::string host = hostPort.substr(0, colon);
            // The resolver takes an IPv6 address without brackets, so "[::1]" becomes "::1". The
            // Host header below still gets the bracketed form with the port.
            if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
                host = host.substr(1, host.size() - 2);
            }
            asio::ip::tcp::resolver resolver(io);
            asio::ip::tcp::socket socket(io);
            // Tries the resolved addresses in turn until one accepts. A name that does not resolve
            // throws a system_error too and is reported as unreachable.
            asio::connect(socket, resolver.resolve(host, hostPort.substr(colon + 1)));
            bounded(socket.native_handle());
            request.set(http::field::host, hostPort);
            return exchange(socket, request);
        } catch (const boost::system::system_error& e) {
            throw Failure(kFailed, "cannot reach " + address_ + ": " + e.code().message());
        }
    }

private:
    std::string address_;
    std::string token_;
};

// The reply's problems on the standard error stream; the status the program ends with.
int failed(const Reply& reply) {
    std::vector<std::string> problems;
    // The endpoint's errors are expected as {"errors": ["...", ...]}. A body that is no JSON, or
    // lacks that list, ends in the catch, so the HTTP status is reported instead.
    try {
        const Json body = Json::parse(reply.body);
        for (const Json& problem : body.at("errors")) {
            problems.push_back(problem.get<std::string>());
        }
    } catch (const std::exception&) {
        problems.push_back("the endpoint answered " + std::to_string(reply.status));
    }
    for (const std::string& problem : problems) {
        std::cerr << "quenor_ctl: " << problem << "\n";
    }
    // 400 means the request's content was refused, hence status 2; a 404 or a 500, for example,
    // gives 1.
    return reply.status == 400 ? kRefused : kFailed;
}

// For replies already found successful: a body that does not parse becomes a failure with status
// 1.
Json parsed(const Reply& reply) {
    try {
        return Json::parse(reply.body);
    } catch (const Json::exception&) {
        throw Failure(kFailed, "the endpoint answered no JSON");
    }
}

// Settles on exactly one announced program. `program` may be a name or a process number, "4242"
// matching pid 4242; empty, it matches every announcement. None found gives status 1, several give
// 2, because a more precise command line would settle it.
std::string chooseEndpoint(const std::string& program) {
    std::vector<Announcement> found;
    for (const Announcement& a : qn::control::detail::announcements()) {
        if (program.empty() || a.program == program || std::to_string(a.pid) == program) {
            found.push_back(a);
        }
    }
    if (found.size() == 1) {
        return found.front().address;
    }
    if (found.empty()) {
        throw Failure(kFailed, program.empty() ? "no program has an endpoint in " +
                                                     qn::control::detail::runtimeDirectory()
                                               : "no program \"" + program + "\" has an endpoint");
    }
    std::string names;
    for (const Announcement& a : found) {
        names += (names.empty() ? "" : ", ") + a.program + " (" + std::to_string(a.pid) + ")";
    }
    throw Failure(kRefused, "several programs have an endpoint: " + names +
                                "; choose one with --program or --endpoint");
}

// Reads the whole command line first, then checks the command and its arguments before choosing an
// endpoint, so a mistyped command is refused without contacting a program.
int run(int argc, char** argv) {
    std::string endpoint;
    std::string program;
    std::string tokenFile;
    // Only a default: it is read before the options, so --token-file replaces it.
    if (const char* fromEnvironment = std::getenv("QUENOR_CTL_TOKEN_FILE")) {
        tokenFile = fromEnvironment;
    }
    std::vector<std::string> words;
    for (int i = 1; i < argc; ++i) {
        const std::string word = argv[i];
        // Accepts both spellings. "--program=cam" yields "cam" from the word itself; "--program
        // cam" takes the next argument and advances the loop's `i`, so that argument is not read
        // again as a word.
        const auto value = [&](const std::string& option) {
            if (word.compare(0, option.size() + 1, option + "=") == 0) {
                return word.substr(option.size() + 1);
            }
            if (i + 1 >= argc) {
                throw Failure(kRefused, option + " needs a value");
            }
            return std::string(argv[++i]);
        };
        if (word == "--help" || word == "-h") {
            std::cout << kUsage;
            return 0;
        } else if (word.compare(0, 10, "--endpoint") == 0) {
            endpoint = value("--endpoint");
        } else if (word.compare(0, 9, "--program") == 0) {
            program = value("--program");
        } else if (word.compare(0, 12, "--token-file") == 0) {
            tokenFile = value("--token-file");
        } else if (word.compare(0, 2, "--") == 0 && words.empty()) {
            throw Failure(kRefused, "unknown option " + word);
        } else {
            words.push_back(word);
        }
    }
    if (words.empty()) {
        // A missing command is an error, so the usage goes to standard error with status 2,
        // whereas --help prints it to standard output with 0.
        std::cerr << kUsage;
        return kRefused;
    }
    const std::string command = words.front();
    const std::vector<std::string> arguments(words.begin() + 1, words.end());
    // Handled before any client is made: it reads the announcements only, and needs neither an
    // endpoint nor a token.
    if (command == "list") {
        for (const Announcement& a : qn::control::detail::announcements()) {
            std::cout << a.pid << " " << a.program << " " << a.address << "\n";
        }
        return 0;
    }
    const bool known = command == "describe" || command == "get" || command == "set" ||
                       command == "save" || command == "quit" || command == "snapshot" ||
                       command == "metrics";
    if (!known) {
        throw Failure(kRefused, "unknown command \"" + command + "\"\n" + kUsage);
    }
    if ((command == "get" || command == "set") && arguments.empty()) {
        throw Failure(kRefused,
                      command + " needs at least one " + (command == "get" ? "PATH" : "PATH=TEXT"));
    }
    // An explicit endpoint wins, and --program is then not consulted. Without a token file the
    // token stays empty and no Authorization header is sent.
    Client client(endpoint.empty() ? chooseEndpoint(program) : endpoint,
                  tokenFile.empty() ? "" : qn::control::detail::readToken(tokenFile));
    if (command == "describe" || command == "metrics") {
        const Reply reply =
            client.call(http::verb::get, command == "describe" ? "/tree" : "/metrics");
        if (reply.status != 200) {
            return failed(reply);
        }
        std::cout << reply.body;
        return 0;
    }
    if (command == "get") {
        // One request per path, in the order given. The first failure ends the command, with the
        // values before it already printed.
        for (const std::string& path : arguments) {
            const Reply reply = client.call(http::verb::get, "/properties/" + path);
            if (reply.status != 200) {
                return failed(reply);
            }
            const Json property = parsed(reply);
            const Json& value = property["value"];
            const std::string text = value.is_string() ? value.get<std::string>() : "";
            // A single value is printed bare, for use in scripts; several are printed as PATH=TEXT
            // to tell them apart.
            std::cout << (arguments.size() == 1 ? text : path + "=" + text) << "\n";
        }
        return 0;
    }
    if (command == "set") {
        Json values = Json::object();
        for (const std::string& assignment : arguments) {
            // Split at the first "=", so the text may hold more of them: "a.b=x=1" sets a.b to
            // "x=1". "a.b=" gives an empty text, while "=x" has no path and is refused.
            const std::size_t equals = assignment.find('=');
            if (equals == std::string::npos || equals == 0) {
                throw Failure(kRefused, "\"" + assignment + "\" is not PATH=TEXT");
            }
            // A path given twice keeps its last text, since both write the same key.
            values[assignment.substr(0, equals)] = assignment.substr(equals + 1);
        }
        // All assignments travel in one request, sent only after each has been split successfully.
        const Reply reply = client.call(http::verb::put, "/properties", values.dump());
        if (reply.status != 200) {
            return failed(reply);
        }
        const Json answer = parsed(reply);
        // The values printed are those in the reply, not those sent. The JSON object keeps its
        // keys sorted, so the lines come in path order rather than in argument order.
        for (const auto& [path, taken] : answer.at("values").items()) {
            std::cout << path << "=" << taken.get<std::string>() << "\n";
        }
        return 0;
    }
    // The commands left, save, quit and snapshot, are each posted to the path of the same name.
    const Reply reply = client.call(http::verb::post, "/" + command);
    // 202 says the request was accepted but may not be finished yet, which counts as success here.
    if (reply.status != 200 && reply.status != 202) {
        return failed(reply);
    }
    const Json answer = parsed(reply);
    // Nothing is printed for quit, though its reply too must be JSON to pass parsed().
    if (command == "save") {
        std::cout << "saved " << answer.value("saved", "") << "\n";
    } else if (command == "snapshot") {
        std::cout << answer.value("snapshot", "") << "\n";
    }
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    try {
        // Failure derives from std::runtime_error, so its handler must stay ahead of the general
        // one, or its status would be lost and a refusal would end with 1.
        return run(argc, argv);
    } catch (const Failure& e) {
        std::cerr << "quenor_ctl: " << e.what() << "\n";
        return e.status;
    } catch (const std::exception& e) {
        std::cerr << "quenor_ctl: " << e.what() << "\n";
        return kFailed;
    }
}
