#pragma once
// HTTP/1.1 client requests over plain TCP (http://) or TLS (https://), one connection per request.
//
// Everything runs on the calling coroutine's executor (the event loop); no thread is used but for
// name resolution. Cancelling the calling task aborts the pending step and closes the connection.
// Failures are NetError; a response with any status is a success at this level.
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "core/asio.hpp"
#include "net/net_error.hpp"
#include "net/tls_context.hpp"

namespace ns::net {

struct HttpRequest {
    std::string method = "GET";
    std::string url;   // http://host[:port]/path?query or https://...
    Headers headers;   // Host is added unless given
    std::string body;  // sent with Content-Length when the method is not GET or the body is not empty
    std::chrono::steady_clock::duration time_limit = std::chrono::seconds(30);  // the whole exchange
    std::optional<TlsContext> tls;  // for https; system_default() when absent
    // The response's status line and headers, at most; more fails the request.
    std::size_t max_head = 8 * 1024;
};

struct HttpResponse {
    int status = 0;
    Headers headers;
    std::string body;
};

// A response whose body is read in pieces as it arrives. The request's time limit, counted from
// open(), bounds every later read too. Owns its connection; closing happens on destruction.
class HttpResponseStream {
public:
    HttpResponseStream(HttpResponseStream&&) noexcept;
    HttpResponseStream& operator=(HttpResponseStream&&) noexcept;
    ~HttpResponseStream();

    // Connects, sends the request and reads the response head.
    static awaitable<HttpResponseStream> open(HttpRequest request);

    int status() const;
    const Headers& headers() const;
    // The next piece of the body, 1..max_bytes bytes; empty once the body has ended.
    awaitable<std::string> read_some(std::size_t max_bytes);

    struct Impl;

private:
    explicit HttpResponseStream(std::shared_ptr<Impl> impl);
    std::shared_ptr<Impl> impl_;
};

// The whole exchange; a body beyond max_body bytes fails the request.
awaitable<HttpResponse> http_request(HttpRequest request, std::size_t max_body = 64 * 1024 * 1024);

}  // namespace ns::net
