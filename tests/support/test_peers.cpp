/*
 * Plays the server side for client tests: it listens on a free loopback port, reads one request
 * per connection and hands it to the test's handler as an HttpPeer or WsPeer. The accept thread
 * starts a thread per connection, which does the TLS handshake if there is one, reads the request
 * and runs the handler. Peers reach their stream through an abstract Impl, so one handler works
 * over plain TCP and TLS. That stream lives in the connection thread and ends with the handler.
 * Destroying the server shuts the sockets down, which wakes blocked reads and writes, and then
 * joins the threads.
 */
#include "test_peers.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

namespace ns::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

// Goes through the shell, so arguments with spaces need their own quotes. The tool's output is
// thrown away; a failure shows only as the command in the exception.
void run(const std::string& cmd) {
    if (std::system((cmd + " >/dev/null 2>&1").c_str()) != 0) throw std::runtime_error("failed: " + cmd);
}

// Copies names and values out of the Beast message, keeping their order and any repeated header as
// separate entries.
template <class Fields>
net::Headers headers_of(const Fields& fields) {
    net::Headers out;
    for (const auto& f : fields) out.emplace_back(std::string(f.name_string()), std::string(f.value()));
    return out;
}

}  // namespace

// The static local is initialised once even when several threads ask together. If a step throws,
// nothing is kept and the next call starts again with a new folder.
const TestCerts& TestCerts::get() {
    static const TestCerts certs =
        [] {
            // A writable array, because mkdtemp puts the real name over the X's in place.
            char tmpl[] = "/tmp/nscerts.XXXXXX";
            if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
            TestCerts c;
            c.dir = tmpl;
            const std::string d = c.dir + "/";
            // -nodes leaves the keys unencrypted, so the server can load them without a password.
            // The spaces at both ends matter, as the text is spliced between other arguments.
            const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes ";
            run("openssl req -x509" + ec + "-keyout " + d + "ca.key -out " + d +
                "ca.pem -days 2 -subj '/CN=ns test CA'");
            // Self-signed just like the first CA, but not used below to sign: a client that trusts
            // only this one has no chain to the server's certificate.
            run("openssl req -x509" + ec + "-keyout " + d + "other.key -out " + d +
                "other.pem -days 2 -subj '/CN=ns other CA'");
            // Only a signing request; the certificate itself comes from the x509 step below, once
            // the extension file exists.
            run("openssl req" + ec + "-keyout " + d + "server.key -out " + d +
                "server.csr -subj '/CN=localhost'");
            // The temporary stream closes at the end of this statement, so the file is complete
            // before openssl reads it. Both the name and the address are listed, so a client may
            // connect by either and still match the certificate.
            std::ofstream(d + "ext.cnf")
                << "subjectAltName=DNS:localhost,IP:127.0.0.1\nbasicConstraints=CA:FALSE\n"
                   "extendedKeyUsage=serverAuth\n";
            run("openssl x509 -req -in " + d + "server.csr -CA " + d + "ca.pem -CAkey " + d +
                "ca.key -CAcreateserial -out " + d + "server.pem -days 2 -extfile " + d + "ext.cnf");
            c.ca = d + "ca.pem";
            c.other_ca = d + "other.pem";
            c.cert = d + "server.pem";
            c.key = d + "server.key";
            return c;
        }();
    return certs;
}

// ---------------------------------------------------------------- connections

struct Conn {
    virtual ~Conn() = default;
    virtual tcp::socket& socket() = 0;
    virtual bool handshake() = 0;  // TLS server handshake when there is one
};

// Owns its stream. The handshake is picked at compile time, because a bare tcp::socket has no
// handshake member and the other branch would not compile for it.
template <class Stream>
struct ConnOf : Conn {
    template <class... A>
    explicit ConnOf(A&&... a) : stream(std::forward<A>(a)...) {}
    tcp::socket& socket() override { return beast::get_lowest_layer(stream); }
    bool handshake() override {
        if constexpr (std::is_same_v<Stream, tcp::socket>) {
            return true;
        } else {
            error_code ec;
            stream.handshake(asio::ssl::stream_base::server, ec);
            return !ec;
        }
    }
    Stream stream;
};

// Reads and discards until an error, which includes the end of the stream; unread bytes have to be
// drained before that end shows. It reads below TLS, so the stream above cannot be used for
// reading afterwards.
void wait_socket_close(tcp::socket& s) {
    char buf[4096];
    error_code ec;
    while (!ec) s.read_some(asio::buffer(buf), ec);
}

// Hides whether the stream is plain or TLS. send_head() sets chunked, and send_body() and
// end_body() follow it, so the head has to come first.
struct HttpPeer::Impl {
    virtual ~Impl() = default;
    virtual void write_raw(const std::string& data) = 0;
    virtual void write_head(http::response<http::empty_body>& res) = 0;
    virtual tcp::socket& socket() = 0;
    bool chunked = false;
};

template <class Stream>
struct HttpPeerImpl : HttpPeer::Impl {
    // Borrows the stream from the connection thread; the peer must not be kept after the handler
    // returns.
    explicit HttpPeerImpl(Stream& s) : stream(s) {}
    void write_raw(const std::string& data) override {
        error_code ec;
        // The error is dropped on purpose of flow: a script carries on when its client has already
        // left.
        asio::write(stream, asio::buffer(data), ec);
    }
    void write_head(http::response<http::empty_body>& res) override {
        // The empty body type lets the head go out alone; the body follows later as raw bytes from
        // send_body().
        http::response_serializer<http::empty_body> sr(res);
        error_code ec;
        http::write_header(stream, sr, ec);
    }
    tcp::socket& socket() override { return beast::get_lowest_layer(stream); }
    Stream& stream;
};

HttpPeer::~HttpPeer() = default;

void HttpPeer::respond(int status, const std::string& body_text, net::Headers h) {
    send_head(status, body_text.size(), std::move(h));
    send_body(body_text);
}

// The given length is announced but not compared with what is sent later, so a script can also end
// a body short.
void HttpPeer::send_head(int status, std::optional<std::size_t> length, net::Headers h) {
    http::response<http::empty_body> res{static_cast<http::status>(status), 11};
    // insert() keeps repeated names as separate headers, while the set() calls below replace, so
    // the length or encoding chosen here wins over one passed in by the caller.
    for (auto& [k, v] : h) res.insert(k, v);
    impl->chunked = !length;
    if (length) {
        res.set(http::field::content_length, std::to_string(*length));
    } else {
        res.set(http::field::transfer_encoding, "chunked");
    }
    impl->write_head(res);
}

void HttpPeer::send_body(const std::string& piece) {
    if (!impl->chunked) return impl->write_raw(piece);
    // A chunk of size zero would mark the end of the body, so an empty piece writes nothing.
    if (piece.empty()) return;
    std::ostringstream hex;
    // The size goes in hexadecimal: a piece of 26 bytes is sent as "1a", a line break, the 26
    // bytes and another line break.
    hex << std::hex << piece.size() << "\r\n";
    impl->write_raw(hex.str() + piece + "\r\n");
}

// Does nothing after a head with Content-Length, where the count alone ends the body.
void HttpPeer::end_body() {
    if (impl->chunked) impl->write_raw("0\r\n\r\n");
}

void HttpPeer::wait_for_close() { wait_socket_close(impl->socket()); }
// Acts on the TCP socket below any TLS, so a TLS client sees the connection end without a closing
// alert. Errors are ignored because the client may have gone first.
void HttpPeer::drop() {
    error_code ec;
    impl->socket().shutdown(tcp::socket::shutdown_both, ec);
    impl->socket().close(ec);
}

struct WsPeer::Impl {
    virtual ~Impl() = default;
    virtual void accept(http::request<http::string_body>& req) = 0;
    virtual void write_response(http::response<http::string_body>& res) = 0;
    virtual std::optional<net::WebSocketMessage> read() = 0;
    virtual void write(bool binary, const std::string& data) = 0;
    virtual void close(std::uint16_t code, const std::string& reason) = 0;
    virtual tcp::socket& socket() = 0;
    // The upgrade request, read before the peer exists and needed again by accept().
    http::request<http::string_body> request;
    // Set only by read(), when the client's close frame arrives; it stays empty if the connection
    // merely broke.
    std::optional<net::CloseInfo> client_close;
    // Stays true after the first failed write.
    bool write_failed = false;
};

template <class Stream>
struct WsPeerImpl : WsPeer::Impl {
    explicit WsPeerImpl(Stream& s) : ws(s) {}
    void accept(http::request<http::string_body>& req) override {
        error_code ec;
        ws.accept(req, ec);
    }
    void write_response(http::response<http::string_body>& res) override {
        error_code ec;
        http::write(ws.next_layer(), res, ec);
    }
    std::optional<net::WebSocketMessage> read() override {
        beast::flat_buffer buf;
        error_code ec;
        ws.read(buf, ec);
        // Beast reports this error only after a close frame, which is how an orderly close is told
        // from a lost connection. Either way the caller gets nothing back.
        if (ec == websocket::error::closed)
            client_close = net::CloseInfo{static_cast<std::uint16_t>(ws.reason().code),
                                          std::string(ws.reason().reason.c_str())};
        if (ec) return std::nullopt;
        return net::WebSocketMessage{ws.got_binary(), beast::buffers_to_string(buf.data())};
    }
    void write(bool binary, const std::string& data) override {
        // The text or binary mode belongs to the stream and lasts until changed, so it is set
        // before each message.
        ws.binary(binary);
        error_code ec;
        ws.write(asio::buffer(data), ec);
        if (ec) write_failed = true;
    }
    // Messages that still arrive while closing are thrown away, and the client's answer is not
    // recorded in client_close.
    void close(std::uint16_t code, const std::string& reason) override {
        websocket::close_reason cr(code);
        // Beast holds the reason in a fixed string of at most 123 bytes, the room a close frame
        // leaves after its code; a longer one throws.
        cr.reason = reason;
        error_code ec;
        ws.close(cr, ec);
        // Wait for the client's answer to the close frame.
        beast::flat_buffer buf;
        while (!ec) ws.read(buf, ec);
    }
    tcp::socket& socket() override { return beast::get_lowest_layer(ws); }
    websocket::stream<Stream&> ws;
};

WsPeer::~WsPeer() = default;
void WsPeer::accept() { impl->accept(impl->request); }
// Answers the upgrade with a plain HTTP response, so the connection never becomes a WebSocket.
// prepare_payload() derives the Content-Length and has to follow the body.
void WsPeer::reject(int status, net::Headers h, const std::string& body) {
    http::response<http::string_body> res{static_cast<http::status>(status), 11};
    for (auto& [k, v] : h) res.insert(k, v);
    res.body() = body;
    res.prepare_payload();
    impl->write_response(res);
}
std::optional<net::WebSocketMessage> WsPeer::read() { return impl->read(); }
std::optional<net::CloseInfo> WsPeer::client_close() const { return impl->client_close; }
bool WsPeer::write_failed() const { return impl->write_failed; }
void WsPeer::send_text(const std::string& text) { impl->write(false, text); }
void WsPeer::send_binary(const std::string& data) { impl->write(true, data); }
void WsPeer::close(std::uint16_t code, const std::string& reason) { impl->close(code, reason); }
void WsPeer::wait_for_close() { wait_socket_close(impl->socket()); }
void WsPeer::drop() {
    error_code ec;
    impl->socket().shutdown(tcp::socket::shutdown_both, ec);
    impl->socket().close(ec);
}

// ---------------------------------------------------------------- server

struct TestServer::Impl {
    bool tls = false;
    HttpHandler http_handler;
    WsHandler ws_handler;
    // Never run: the calls are all blocking, and the context only backs the sockets. It is
    // declared before the acceptor so that it is destroyed after it.
    asio::io_context io;
    asio::ssl::context ssl{asio::ssl::context::tls_server};
    tcp::acceptor acceptor{io};
    std::thread accept_thread;
    // Guards threads and fds.
    std::mutex mutex;
    std::vector<std::thread> threads;
    // Handles of sockets that the connection threads own, kept so that stop() can shut them down
    // from outside.
    std::vector<int> fds;
    std::atomic<bool> stopping{false};
    std::atomic<int> accepted{0};

    void start() {
        if (tls) {
            const auto& c = TestCerts::get();
            ssl.use_certificate_chain_file(c.cert);
            ssl.use_private_key_file(c.key, asio::ssl::context::pem);
        }
        // Port 0 lets the system pick a free one, which port() reads back. Servers in parallel
        // tests therefore do not collide.
        tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
        acceptor.open(ep.protocol());
        acceptor.set_option(tcp::acceptor::reuse_address(true));
        acceptor.bind(ep);
        acceptor.listen();
        // Starts after listen(), so a client can connect as soon as the factory returns.
        accept_thread = std::thread([this] { accept_loop(); });
    }

    void accept_loop() {
        for (;;) {
            error_code ec;
            tcp::socket s = acceptor.accept(ec);
            // stop() sets the flag before it wakes accept(), so a wake-up meant to end the loop is
            // seen here.
            if (stopping || !acceptor.is_open()) return;
            if (ec) continue;
            // Scripted replies are many small writes: Nagle's wait for the client's delayed ACK
            // would add 40 ms stalls now and then that no real server's streaming has.
            s.set_option(tcp::no_delay(true), ec);
            // Counted before the TLS handshake, so a client that rejects the certificate still
            // counts as a connection.
            ++accepted;
            std::lock_guard lock(mutex);
            // Taken before the socket moves into the thread, as a moved-from socket no longer has
            // the handle.
            fds.push_back(s.native_handle());
            threads.emplace_back([this, s = std::move(s)]() mutable { serve(std::move(s)); });
        }
    }

    void serve(tcp::socket s) {
        try {
            if (tls) {
                ConnOf<beast::ssl_stream<tcp::socket>> c(std::move(s), ssl);
                if (c.handshake()) dispatch(c.stream);
            } else {
                dispatch(s);
            }
        } catch (...) {
            // A peer script that fails ends its connection; the test sees the client's side.
        }
    }

    template <class Stream>
    void dispatch(Stream& stream) {
        beast::flat_buffer buf;
        http::request<http::string_body> req;
        error_code ec;
        http::read(stream, buf, req, ec);
        if (ec) return;
        // Which handler is set decides the protocol of the whole server; http() and websocket()
        // each fill in just one.
        if (ws_handler) {
            WsPeer peer;
            auto impl = std::make_unique<WsPeerImpl<Stream>>(stream);
            // Zero lifts Beast's limit on the size of a message.
            impl->ws.read_message_max(0);
            // The upgrade request has been read already: hand over what was buffered after it.
            impl->request = req;
            peer.impl = std::move(impl);
            peer.target = std::string(req.target());
            peer.headers = headers_of(req);
            ws_handler(peer);
        } else {
            HttpPeer peer;
            peer.impl = std::make_unique<HttpPeerImpl<Stream>>(stream);
            peer.method = std::string(req.method_string());
            peer.target = std::string(req.target());
            peer.headers = headers_of(req);
            peer.body = req.body();
            http_handler(peer);
        }
    }

    // The order matters: the accept thread is joined first, so no connection can be added after
    // the lists are used. Shutting the sockets down then fails the blocked reads, and the joins
    // wait until each handler returns.
    void stop() {
        stopping = true;
        ::shutdown(acceptor.native_handle(), SHUT_RDWR);
        if (accept_thread.joinable()) accept_thread.join();
        std::vector<std::thread> all;
        {
            std::lock_guard lock(mutex);
            for (int fd : fds) ::shutdown(fd, SHUT_RDWR);
            all.swap(threads);
        }
        for (auto& t : all) t.join();
        error_code ec;
        acceptor.close(ec);
    }
};

TestServer::TestServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// The threads use Impl through a raw pointer, so they must have ended before impl_ is destroyed.
TestServer::~TestServer() { impl_->stop(); }

// The handler and the TLS flag are in place before start(), because the threads read them without
// a lock.
std::unique_ptr<TestServer> TestServer::http(bool tls, HttpHandler handler) {
    auto impl = std::make_unique<Impl>();
    impl->tls = tls;
    impl->http_handler = std::move(handler);
    impl->start();
    return std::unique_ptr<TestServer>(new TestServer(std::move(impl)));
}

std::unique_ptr<TestServer> TestServer::websocket(bool tls, WsHandler handler) {
    auto impl = std::make_unique<Impl>();
    impl->tls = tls;
    impl->ws_handler = std::move(handler);
    impl->start();
    return std::unique_ptr<TestServer>(new TestServer(std::move(impl)));
}

std::uint16_t TestServer::port() const { return impl_->acceptor.local_endpoint().port(); }
int TestServer::connections() const { return impl_->accepted; }

std::string TestServer::base_url(const std::string& host) const {
    std::string scheme = impl_->ws_handler ? "ws" : "http";
    if (impl_->tls) scheme += "s";
    return scheme + "://" + host + ":" + std::to_string(port());
}

ScopedEnv::ScopedEnv(const char* name, const std::optional<std::string>& value) : name_(name) {
    // Copied at once, since setenv may invalidate the pointer. old_ stays empty for an unset
    // variable, so the destructor can tell that from one set to an empty text.
    if (const char* v = std::getenv(name)) old_ = v;
    if (value) {
        ::setenv(name, value->c_str(), 1);
    } else {
        ::unsetenv(name);
    }
}

ScopedEnv::~ScopedEnv() {
    if (old_) {
        ::setenv(name_.c_str(), old_->c_str(), 1);
    } else {
        ::unsetenv(name_.c_str());
    }
}

}  // namespace ns::testing
