#pragma once
// Real peers for tests: HTTP(S) and WebSocket servers on 127.0.0.1, and a throwaway CA made at
// run time. Each connection runs on a thread of its own with blocking calls, so a test writes a
// peer's script as straight-line code. Destroying a server unblocks and joins every connection.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "net/net_error.hpp"
#include "net/websocket_client.hpp"

namespace ns::testing {

// A CA and a server certificate for "localhost" and 127.0.0.1 signed by it, plus an unrelated CA.
// Made once per process with the openssl tool.
struct TestCerts {
    std::string dir;
    std::string ca;         // PEM of the trusted CA
    std::string other_ca;   // PEM of a CA that signed nothing here
    std::string cert, key;  // the server's
    static const TestCerts& get();
};

// One HTTP request as the server read it, and the means to answer it.
class HttpPeer {
public:
    std::string method, target, body;
    net::Headers headers;

    void respond(int status, const std::string& body, net::Headers headers = {});
    // A head with Content-Length (or chunked when length is absent), then pieces as the test likes.
    void send_head(int status, std::optional<std::size_t> length, net::Headers headers = {});
    void send_body(const std::string& piece);  // raw for Content-Length, one chunk when chunked
    void end_body();                           // the last chunk when chunked
    // Blocks until the client goes away or the server stops.
    void wait_for_close();
    void drop();  // closes the connection at once

    struct Impl;
    std::unique_ptr<Impl> impl;
    ~HttpPeer();
};

// One WebSocket connection before and after the upgrade.
class WsPeer {
public:
    std::string target;
    net::Headers headers;  // of the upgrade request

    void accept();
    void reject(int status, net::Headers headers = {}, const std::string& body = {});
    // Next message; nothing once the client closed or went away (client_close() tells which).
    std::optional<net::WebSocketMessage> read();
    std::optional<net::CloseInfo> client_close() const;
    // A send found the connection gone (the client closed it or went away).
    bool write_failed() const;
    void send_text(const std::string& text);
    void send_binary(const std::string& data);
    void close(std::uint16_t code = 1000, const std::string& reason = {});
    void drop();
    void wait_for_close();

    struct Impl;
    std::unique_ptr<Impl> impl;
    ~WsPeer();
};

class TestServer {
public:
    using HttpHandler = std::function<void(HttpPeer&)>;
    using WsHandler = std::function<void(WsPeer&)>;

    static std::unique_ptr<TestServer> http(bool tls, HttpHandler handler);
    static std::unique_ptr<TestServer> websocket(bool tls, WsHandler handler);
    ~TestServer();

    std::uint16_t port() const;
    // scheme://127.0.0.1:port (scheme http, https, ws or wss)
    std::string base_url(const std::string& host = "127.0.0.1") const;
    int connections() const;  // accepted so far

    struct Impl;

private:
    explicit TestServer(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// Sets an environment variable for the life of the object, restoring the old value after.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::optional<std::string>& value);
    ~ScopedEnv();

private:
    std::string name_;
    std::optional<std::string> old_;
};

}  // namespace ns::testing
