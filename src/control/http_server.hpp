// A small HTTP/1.1 server on one thread of its own, over TCP or a Unix socket, with the checks
// that keep other sites and other hosts from steering the program (internal to the endpoint).
#pragma once

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qn::control::detail {

using Request = boost::beast::http::request<boost::beast::http::string_body>;

// What a route answers.
struct Reply {
    unsigned status = 200;
    std::string contentType = "application/json";
    std::string body;
};

// A reply of `status` whose body is {"errors": [<each problem>]}.
Reply errorReply(unsigned status, const std::vector<std::string>& problems);

// Who may talk to the endpoint.
struct Policy {
    // The `Host` values accepted ("127.0.0.1:40123", "localhost:40123"); empty: any (only
    // behind a token).
    std::vector<std::string> hosts;
    // The token every request must carry as "Authorization: Bearer <token>"; empty: none.
    std::string token;
};

// The refusal of a request the policy does not let through, or nothing. Every request needs an
// accepted `Host` and the token (but `GET /`, the page, which holds no secret and asks the user
// for the token); one that changes something (any method but GET and HEAD) also needs an
// `Origin`, when it has one, naming the endpoint itself, and a JSON body.
std::optional<Reply> refusal(const Request& request, const Policy& policy);

// Serves requests one at a time on its own thread, each through `handler` after `refusal`.
class HttpServer {
public:
    using Handler = std::function<Reply(const Request&)>;

    // Listens on `address`:`port` (TCP; port 0 takes a free one), or on the Unix socket
    // `unixPath` when that is not empty (mode 0600, replacing a socket left there). Throws
    // std::runtime_error naming the address when it cannot listen. The Host names accepted
    // are derived from the address unless `policy.hosts` names some.
    HttpServer(const std::string& address, unsigned short port, const std::string& unixPath,
               Policy policy, Handler handler);
    // Starts serving, on a thread of its own; connections made before wait until then.
    void start();
    // Stops and joins the thread; removes the Unix socket.
    ~HttpServer();

    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // "http://127.0.0.1:40123/", "http://[::1]:40123/" or "unix:<path>".
    std::string url() const;
    // The TCP port listened on; 0 for a Unix socket.
    unsigned short port() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace qn::control::detail
