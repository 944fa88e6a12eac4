// A bare HTTP client for the endpoint's tests: every header is the test's to choose.
#pragma once

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <map>
#include <string>

namespace qn::test {

// httpRequest fills this by position, so the order of the fields has to match the braces there.
struct HttpAnswer {
    unsigned status = 0;
    std::string contentType;
    std::string body;
};

/// One request to `address` ("http://127.0.0.1:PORT/" or "unix:PATH") with exactly `headers`
/// (no Host unless given).
inline HttpAnswer httpRequest(const std::string& address, boost::beast::http::verb method,
                              const std::string& target,
                              const std::map<std::string, std::string>& headers,
                              const std::string& body = {}) {
    namespace http = boost::beast::http;
    namespace asio = boost::asio;
    // The 11 is Beast's spelling of HTTP/1.1.
    http::request<http::string_body> request{method, target, 11};
    for (const auto& [name, value] : headers) {
        request.set(name, value);
    }
    // On HTTP/1.1 this adds "Connection: close", so the request carries that header besides the
    // given ones.
    request.keep_alive(false);
    // A GET without a body goes out with no length added. A POST with an empty body gets
    // "Content-Length: 0", and a length given in the headers is replaced by the real one.
    if (!body.empty() || method != http::verb::get) {
        request.body() = body;
        request.prepare_payload();
    }
    asio::io_context io;
    // Generic over the socket, so TCP and Unix addresses share one exchange. The calls block and
    // throw on failure, which is why `io` is never run.
    const auto exchange = [&](auto& socket) {
        http::write(socket, request);
        boost::beast::flat_buffer buffer;
        http::response<http::string_body> response;
        http::read(socket, buffer, response);
        return HttpAnswer{response.result_int(), std::string(response[http::field::content_type]),
                          response.body()};
    };
    if (address.compare(0, 5, "unix:") == 0) {
        asio::local::stream_protocol::socket socket(io);
        socket.connect(asio::local::stream_protocol::endpoint(address.substr(5)));
        return exchange(socket);
    }
    const std::string hostPort = address.substr(7, address.find('/', 7) - 7);
    const std::size_t colon = hostPort.rfind(':');
    asio::ip::tcp::socket socket(io);
    asio::ip::tcp::resolver resolver(io);
    asio::connect(socket, resolver.resolve(hostPort.substr(0, colon), hostPort.substr(colon + 1)));
    return exchange(socket);
}

/// "127.0.0.1:PORT" of "http://127.0.0.1:PORT/".
inline std::string hostOf(const std::string& address) {
    return address.substr(7, address.find('/', 7) - 7);
}

} // namespace qn::test
