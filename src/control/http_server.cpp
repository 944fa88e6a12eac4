/*
 * Accepts HTTP connections over TCP or a Unix socket and answers their requests on a single
 * thread. The constructor binds, listens and queues the first accept; start() runs the event loop
 * that takes it up. An accepted socket becomes a Session, which reads a request, hands it to
 * Impl::serve, writes the response and reads again while the connection is kept alive. serve asks
 * refusal() first and calls the handler only when that returns nothing. Policy and handler are set
 * before the loop runs and only read afterwards, so they need no lock.
 */
#include "http_server.hpp"

#include "runtime_dir.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/beast/core/basic_stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include <nlohmann/json.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace qn::control::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using Tcp = asio::ip::tcp;
using Local = asio::local::stream_protocol;

namespace {

// 1 << 20 is 1048576 bytes; the 413 text in onRead says 1 MiB and must change with this.
constexpr std::size_t kBodyLimit = 1u << 20;
constexpr std::size_t kHeaderLimit = 16u * 1024;
// Counted anew for each read and write, so a kept connection that sends nothing is dropped after
// ten seconds.
constexpr auto kIdleTimeout = std::chrono::seconds(10);

bool changes(const Request& request) {
    return request.method() != http::verb::get && request.method() != http::verb::head;
}

// A missing header and an empty one both give an empty string; refusal() looks up Origin by itself
// because there the two differ.
template <class Name>
std::string header(const Request& request, const Name& name) {
    const auto found = request.find(name);
    return found == request.end() ? std::string() : std::string(found->value());
}

std::string lowered(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return text;
}

// The query is cut off just as Routes does it, so "/?a=1" counts as the page. The two must agree
// on this, since a match here lifts the token check. HEAD is not the page.
bool isPage(const Request& request) {
    const beast::string_view target = request.target();
    return request.method() == http::verb::get && target.substr(0, target.find('?')) == "/";
}

// "Application/JSON ; charset=utf-8" is cut at the semicolon, lowered and stripped of its trailing
// blank: the last other character is at index 15, so 16 characters remain and match. An empty type
// gives an empty string and fails.
bool isJson(const std::string& contentType) {
    const std::string type = lowered(contentType.substr(0, contentType.find(';')));
    const std::size_t last = type.find_last_not_of(" \t");
    return type.substr(0, last == std::string::npos ? 0 : last + 1) == "application/json";
}

} // namespace

Reply errorReply(unsigned status, const std::vector<std::string>& problems) {
    // Problems may quote bytes the client sent, such as its Host; `replace` writes U+FFFD for
    // invalid UTF-8, where the default would throw.
    nlohmann::json body = {{"errors", problems}};
    return Reply{status, "application/json",
                 body.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n"};
}

std::optional<Reply> refusal(const Request& request, const Policy& policy) {
    // Compared exactly, port included. A request without a Host gives an empty string, which fails
    // unless the list is empty.
    const std::string host = header(request, http::field::host);
    if (!policy.hosts.empty() &&
        std::find(policy.hosts.begin(), policy.hosts.end(), host) == policy.hosts.end()) {
        // A name other than the endpoint's own: a page of another site reaching the loopback
        // through a name it controls (DNS rebinding).
        return errorReply(403, {"the Host \"" + host + "\" is not this endpoint's"});
    }
    // The page holds no secret (the same bytes for everyone, shipped with the library): served
    // without the token, so that a browser can load it and ask for the token, which it then
    // sends with each of its requests. Every other route still needs the token.
    if (!policy.token.empty() && !isPage(request)) {
        const std::string given = header(request, http::field::authorization);
        const std::string scheme = "Bearer ";
        // substr runs only once the prefix has matched, so `given` has at least those 7
        // characters; a missing header is shorter and fails the compare.
        if (given.compare(0, scheme.size(), scheme) != 0 ||
            !sameSecret(given.substr(scheme.size()), policy.token)) {
            Reply reply = errorReply(401, {"this endpoint needs its token"});
            return reply;
        }
    }
    if (!changes(request)) {
        return std::nullopt;
    }
    // A request without Origin passes, as clients other than browsers commonly send none. One that
    // is present must match the Host, so "null" or another port is refused.
    const auto origin = request.find(http::field::origin);
    if (origin != request.end() && std::string(origin->value()) != "http://" + host) {
        return errorReply(403, {"a change from the origin \"" + std::string(origin->value()) +
                                "\" is refused: only the endpoint's own page may change it"});
    }
    if (lowered(header(request, boost::beast::string_view("Sec-Fetch-Site"))) == "cross-site") {
        return errorReply(403, {"a change from another site is refused"});
    }
    // Asked even of changes whose body no route reads, such as POST /save. A page of another
    // origin cannot send this type without a CORS preflight, and a plain HTML form cannot send it
    // at all.
    if (!isJson(header(request, http::field::content_type))) {
        return errorReply(415, {"a change needs a JSON body (Content-Type: application/json)"});
    }
    return std::nullopt;
}

struct HttpServer::Impl {
    asio::io_context io;
    std::optional<Tcp::acceptor> tcp;
    std::optional<Local::acceptor> local;
    std::string unixPath;
    std::string url;
    unsigned short port = 0;
    Policy policy;
    Handler handler;
    std::thread thread;

    http::response<http::string_body> serve(const Request& request) {
        Reply reply;
        if (const std::optional<Reply> refused = refusal(request, policy)) {
            reply = *refused;
        } else {
            // Without this, an exception from the handler would leave io.run() on the server's
            // thread and terminate the program.
            try {
                reply = handler(request);
            } catch (const std::exception& e) {
                reply = errorReply(500, {e.what()});
            }
        }
        http::response<http::string_body> response{static_cast<http::status>(reply.status),
                                                   request.version()};
        response.set(http::field::content_type, reply.contentType);
        response.set(http::field::cache_control, "no-store");
        response.set("X-Content-Type-Options", "nosniff");
        response.set("X-Frame-Options", "DENY");
        if (reply.contentType.compare(0, 9, "text/html") == 0) {
            response.set("Content-Security-Policy",
                         "default-src 'none'; script-src 'unsafe-inline'; style-src "
                         "'unsafe-inline'; connect-src 'self'; frame-ancestors 'none'");
        }
        if (reply.status == 401) {
            response.set(http::field::www_authenticate, "Bearer");
        }
        response.keep_alive(request.keep_alive());
        response.body() = std::move(reply.body);
        response.prepare_payload();
        return response;
    }

    // Kept alive by its completion handlers: a pending operation holds a shared pointer, and when
    // none is left the session is destroyed and its socket closed. It must therefore be owned by a
    // shared_ptr before read() is called.
    template <class Protocol>
    class Session : public std::enable_shared_from_this<Session<Protocol>> {
    public:
        Session(typename Protocol::socket socket, Impl& server)
            : stream_(std::move(socket)), server_(server) {}

        void read() {
            // A parser takes a single message, so each request gets a new one with its limits set
            // again. buffer_ stays, as it may already hold the start of the next request.
            parser_.emplace();
            parser_->body_limit(kBodyLimit);
            parser_->header_limit(kHeaderLimit);
            stream_.expires_after(kIdleTimeout);
            http::async_read(stream_, buffer_, *parser_,
                             [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                                 self->onRead(ec);
                             });
        }

    private:
        void onRead(beast::error_code ec) {
            // The rest of the body is still unread, so the connection cannot go on to another
            // request: it is answered and then closed.
            if (ec == http::error::body_limit) {
                response_ = {http::status::payload_too_large, 11};
                response_.set(http::field::content_type, "application/json");
                response_.body() = errorReply(413, {"the body is larger than 1 MiB"}).body;
                response_.keep_alive(false);
                response_.prepare_payload();
                write();
                return;
            }
            if (ec) {
                return; // the peer left, timed out or sent no HTTP
            }
            response_ = server_.serve(parser_->get());
            write();
        }

        void write() {
            stream_.expires_after(kIdleTimeout);
            http::async_write(stream_, response_,
                              [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                                  if (ec) {
                                      return;
                                  }
                                  if (!self->response_.keep_alive()) {
                                      beast::error_code ignored;
                                      self->stream_.socket().shutdown(
                                          Protocol::socket::shutdown_send, ignored);
                                      return;
                                  }
                                  self->read();
                              });
        }

        beast::basic_stream<Protocol> stream_;
        beast::flat_buffer buffer_;
        std::optional<http::request_parser<http::string_body>> parser_;
        // A member, because async_write needs it unchanged until the completion handler runs.
        http::response<http::string_body> response_;
        Impl& server_;
    };

    // One accept is pending per acceptor, queued again from its own handler. A failed accept costs
    // that connection only; operation_aborted ends the chain.
    template <class Protocol>
    void accept(typename Protocol::acceptor& acceptor) {
        acceptor.async_accept(
            [this, &acceptor](beast::error_code ec, typename Protocol::socket socket) {
                if (ec == asio::error::operation_aborted) {
                    return;
                }
                if (!ec) {
                    std::make_shared<Session<Protocol>>(std::move(socket), *this)->read();
                }
                accept<Protocol>(acceptor);
            });
    }
};

HttpServer::HttpServer(const std::string& address, unsigned short port, const std::string& unixPath,
                       Policy policy, Handler handler)
    : impl_(std::make_unique<Impl>()) {
    impl_->policy = std::move(policy);
    impl_->handler = std::move(handler);
    try {
        if (!unixPath.empty()) {
            struct stat info {};
            // lstat does not follow a symbolic link, and only a socket is removed: a plain file at
            // this path stays and makes bind fail.
            if (::lstat(unixPath.c_str(), &info) == 0 && S_ISSOCK(info.st_mode)) {
                ::unlink(unixPath.c_str()); // left by a program of ours that was killed
            }
            impl_->local.emplace(impl_->io);
            impl_->local->open();
            // Made before the socket exists, so that no one else can connect in between.
            const mode_t previous = ::umask(0177);
            beast::error_code ec;
            // Takes an error code instead of throwing, so that the umask, which belongs to the
            // whole process, is restored first. 0777 without 0177 leaves 0600.
            impl_->local->bind(Local::endpoint(unixPath), ec);
            ::umask(previous);
            if (ec) {
                throw boost::system::system_error(ec);
            }
            impl_->local->listen();
            impl_->unixPath = unixPath;
            impl_->url = "unix:" + unixPath;
            // A socket path gives clients no host to name, hence "localhost". With a token the
            // list may stay empty, and the Host is then not checked.
            if (impl_->policy.hosts.empty() && impl_->policy.token.empty()) {
                impl_->policy.hosts = {"localhost"};
            }
            // This pending accept is the work that keeps io.run() from returning at once when
            // start() calls it.
            impl_->accept<Local>(*impl_->local);
        } else {
            const asio::ip::address ip = asio::ip::make_address(address);
            impl_->tcp.emplace(impl_->io);
            const Tcp::endpoint endpoint(ip, port);
            impl_->tcp->open(endpoint.protocol());
            impl_->tcp->set_option(Tcp::acceptor::reuse_address(true));
            impl_->tcp->bind(endpoint);
            impl_->tcp->listen();
            // With port 0 the system chooses, so the real number is known only after bind; the URL
            // and the accepted Host names are built from it.
            impl_->port = impl_->tcp->local_endpoint().port();
            const std::string shown = ip.is_v6() ? "[" + ip.to_string() + "]" : ip.to_string();
            const std::string hostPort = shown + ":" + std::to_string(impl_->port);
            impl_->url = "http://" + hostPort + "/";
            if (impl_->policy.hosts.empty() && ip.is_loopback()) {
                impl_->policy.hosts = {hostPort, "localhost:" + std::to_string(impl_->port)};
            }
            impl_->accept<Tcp>(*impl_->tcp);
        }
    } catch (const boost::system::system_error& e) {
        throw std::runtime_error(
            "control: cannot listen on " +
            (unixPath.empty() ? address + " port " + std::to_string(port) : unixPath) + ": " +
            e.code().message());
    }
}

void HttpServer::start() {
    if (!impl_->thread.joinable()) {
        impl_->thread = std::thread([this] { impl_->io.run(); });
    }
}

// stop() lets run() return after the handler in progress, and join waits for that. So the
// destructor must not run on the server's own thread, which cannot join itself.
HttpServer::~HttpServer() {
    impl_->io.stop();
    if (impl_->thread.joinable()) {
        impl_->thread.join();
    }
    if (!impl_->unixPath.empty()) {
        ::unlink(impl_->unixPath.c_str());
    }
}

std::string HttpServer::url() const { return impl_->url; }

unsigned short HttpServer::port() const { return impl_->port; }

} // namespace qn::control::detail
