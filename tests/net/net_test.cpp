#include "net/websocket_client.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "net/endpoint.hpp"
#include "net/http_client.hpp"
#include "support/run_sync.hpp"
#include "support/test_peers.hpp"

using namespace std::chrono_literals;
using namespace ns;
using namespace ns::testing;
using net::ErrorKind;
using net::NetError;

namespace {

TEST(UrlText, UserPartsAreMaskedWhereverAUrlIsShown) {
    struct Case {
        const char* url;
        const char* shown;
    } cases[] = {
        {"http://user:pass@host:8080/path?q=1", "http://****@host:8080/path?q=1"},
        {"https://token@host/", "https://****@host/"},
        {"http://a@b@host/x@y", "http://****@host/x@y"},  // the last '@' of the authority ends it
        {"http://host/path@x?mail=a@b", "http://host/path@x?mail=a@b"},  // '@' after the authority
        {"http://us er:p w@host/", "http://****@host/"},                 // no valid URL, masked all the same
        {"user:pass@host/tts", "****@host/tts"},                         // no scheme
        {"http://host", "http://host"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(net::redact_url(c.url), c.shown) << c.url;
}

TEST(UrlText, LoopbackUrls) {
    for (const char* url : {"http://localhost/", "http://LOCALHOST:80", "http://127.0.0.1/",
                            "http://127.9.9.9:1/", "http://[::1]:8080/", "http://api.localhost/"})
        EXPECT_TRUE(net::is_loopback_url(url)) << url;
    for (const char* url : {"http://example.com/", "http://10.0.0.1/", "http://[::2]/",
                            "http://localhost.example/", "not a url", ""})
        EXPECT_FALSE(net::is_loopback_url(url)) << url;
}

// Every test trusts the throwaway CA through the system store's environment variable.
struct NetTest : ::testing::Test {
    ScopedEnv trust{"SSL_CERT_FILE", TestCerts::get().ca};
    // Points OpenSSL's certificate directory at a path that does not exist, so certificates
    // installed on the machine cannot make a handshake succeed that the CA file alone would not
    // allow.
    ScopedEnv no_dir{"SSL_CERT_DIR", "/nonexistent"};
};

// Runs the coroutine that body makes and returns the NetError it ends with; any other exception
// passes on to the test. body is held by value until run_sync returns, which matters because a
// lambda coroutine reads its captures from the closure object, not from its own frame.
template <class F>
NetError net_failure(F body) {
    try {
        run_sync(body());
    } catch (const NetError& e) {
        return e;
    }
    // Reached when the coroutine ended without an error. The value returned next has kind other,
    // so a test that expects that very kind still fails through the failure recorded here.
    ADD_FAILURE() << "no NetError";
    return NetError(ErrorKind::other, "none");
}

// limit bounds connecting alone; a read takes its own limit as an argument of read().
net::WebSocketOptions ws_to(std::string url, std::chrono::milliseconds limit = 20s) {
    net::WebSocketOptions o;
    o.url = std::move(url);
    o.connect_limit = limit;
    return o;
}

// Leaves the method at its default, which must reach the server as GET; a test that needs POST
// sets it on the returned request.
net::HttpRequest get(std::string url, std::chrono::milliseconds limit = 30s) {
    net::HttpRequest r;
    r.url = std::move(url);
    r.time_limit = limit;
    return r;
}

// Sends a message back in the form it came in, binary as binary and text as text, until read()
// yields nothing.
void echo(WsPeer& peer) {
    peer.accept();
    while (auto m = peer.read()) m->binary ? peer.send_binary(m->data) : peer.send_text(m->data);
}

TEST_F(NetTest, TlsTrustDecidesWhetherTheHandshakeSucceeds) {
    auto server = TestServer::websocket(true, echo);
    const auto port = std::to_string(server->port());
    struct Case {
        const char* name;
        std::string url;
        std::optional<std::string> env_ca;  // SSL_CERT_FILE
        std::optional<std::string> bundle;  // from_ca_file instead of the system store
        bool ok;
    };
    const auto& certs = TestCerts::get();
    // The two bundle cases give the environment and the bundle opposite CAs. With the right CA
    // only in the bundle the handshake must succeed, and with the right CA only in the environment
    // it must fail, so a bundle replaces the system store rather than adding to it.
    const Case cases[] = {
        {"system store by IP", "wss://127.0.0.1:" + port + "/x", certs.ca, {}, true},
        {"system store by name", "wss://localhost:" + port + "/x", certs.ca, {}, true},
        {"system store without the CA", "wss://127.0.0.1:" + port + "/x", certs.other_ca, {}, false},
        {"bundle file", "wss://localhost:" + port + "/x", certs.other_ca, certs.ca, true},
        {"wrong bundle file", "wss://localhost:" + port + "/x", certs.ca, certs.other_ca, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Takes the place of the fixture's value for one pass of the loop. It is set before
        // attempt runs, since the client picks its certificates while that coroutine is running.
        ScopedEnv env("SSL_CERT_FILE", c.env_ca);
        auto attempt = [&]() -> awaitable<std::string> {
            net::WebSocketOptions o;
            o.url = c.url;
            if (c.bundle) o.tls = net::TlsContext::from_ca_file(*c.bundle);
            auto ws = co_await net::WebSocket::connect(o);
            co_await ws.send_text("ping");
            auto m = co_await ws.read(5s);
            co_await ws.close();
            // A read that ended without a message gives an empty string, so the comparison with
            // "ping" fails without an empty optional being dereferenced.
            co_return m ? m->data : "";
        };
        if (c.ok) {
            EXPECT_EQ(run_sync(attempt()), "ping");
        } else {
            const auto e = net_failure(attempt);
            EXPECT_EQ(e.kind(), ErrorKind::tls);
            // The kind alone would fit other TLS failures too; the text shows that the certificate
            // check was the step that failed.
            EXPECT_NE(std::string(e.what()).find("certificate verify failed"), std::string::npos) << e.what();
        }
    }
    try {
        net::TlsContext::from_ca_file("/nonexistent/ca.pem");
        ADD_FAILURE() << "a missing bundle loaded";
    } catch (const NetError& e) {
        EXPECT_EQ(e.kind(), ErrorKind::tls);
    }
}

TEST_F(NetTest, WebSocketCarriesHeadersMessagesAndCloses) {
    net::Headers seen;
    std::string target;
    std::optional<net::CloseInfo> client_close;
    auto server = TestServer::websocket(true, [&](WsPeer& peer) {
        seen = peer.headers;
        target = peer.target;
        peer.accept();
        auto m = peer.read();
        peer.send_text("text:" + m->data);
        peer.send_binary(std::string("\x00\x01\xff", 3));
        peer.read();  // the client's close
        client_close = peer.client_close();
    });
    const auto port = server->port();
    run_sync([&]() -> awaitable<void> {
        net::WebSocketOptions o;
        o.url = server->base_url("localhost") + "/path/v1?a=1&b=%2F";
        o.headers = {{"User-Agent", "Agent/1.0"},
                     {"Authorization", "Bearer tok"},
                     {"Cookie", "muid=AB;"},
                     {"Origin", "o://x"}};
        auto ws = co_await net::WebSocket::connect(o);
        EXPECT_TRUE(ws.is_open());
        co_await ws.send_text("hi");
        auto a = co_await ws.read();
        auto b = co_await ws.read(5s);
        EXPECT_EQ(a->data, "text:hi");
        EXPECT_FALSE(a->binary);
        EXPECT_EQ(b->data, std::string("\x00\x01\xff", 3));
        EXPECT_TRUE(b->binary);
        co_await ws.close(4001, "done");
        EXPECT_FALSE(ws.is_open());
    }());
    server.reset();
    EXPECT_EQ(target, "/path/v1?a=1&b=%2F");
    EXPECT_EQ(net::find_header(seen, "user-agent"), "Agent/1.0");
    EXPECT_EQ(net::find_header(seen, "Authorization"), "Bearer tok");
    EXPECT_EQ(net::find_header(seen, "Cookie"), "muid=AB;");
    EXPECT_EQ(net::find_header(seen, "Origin"), "o://x");
    EXPECT_EQ(net::find_header(seen, "Host"), "localhost:" + std::to_string(port));
    ASSERT_TRUE(client_close);
    EXPECT_EQ(client_close->code, 4001);
    EXPECT_EQ(client_close->reason, "done");
}

TEST_F(NetTest, PeerCloseDropAndRefusalAreToldApart) {
    // A clean close with code and reason ends the messages; a drop is a failure.
    auto clean = TestServer::websocket(false, [](WsPeer& p) {
        p.accept();
        p.send_text("last");
        p.close(4000, "bye");
    });
    run_sync([&]() -> awaitable<void> {
        auto ws = co_await net::WebSocket::connect(ws_to(clean->base_url()));
        auto m = co_await ws.read();
        EXPECT_EQ(m->data, "last");
        auto end = co_await ws.read();
        EXPECT_FALSE(end);
        const auto info = ws.peer_close().value_or(net::CloseInfo{});
        EXPECT_EQ(info.code, 4000);
        EXPECT_EQ(info.reason, "bye");
    }());

    auto drop = TestServer::websocket(true, [](WsPeer& p) {
        p.accept();
        p.drop();
    });
    auto e = net_failure([&]() -> awaitable<void> {
        auto ws = co_await net::WebSocket::connect(ws_to(drop->base_url()));
        co_await ws.read();
    });
    EXPECT_EQ(e.kind(), ErrorKind::connection_lost) << e.what();

    auto refuse = TestServer::websocket(true, [](WsPeer& p) {
        p.reject(403, {{"Date", "Tue, 30 Sep 2025 00:35:26 GMT"}}, "no");
    });
    e = net_failure(
        [&]() -> awaitable<void> { co_await net::WebSocket::connect(ws_to(refuse->base_url())); });
    EXPECT_EQ(e.kind(), ErrorKind::http_status);
    EXPECT_EQ(e.status(), 403);
    EXPECT_EQ(net::find_header(e.headers(), "date"), "Tue, 30 Sep 2025 00:35:26 GMT");
    EXPECT_STREQ(e.what(), "Server rejected WebSocket connection: HTTP 403");

    e = net_failure(
        [&]() -> awaitable<void> { co_await net::WebSocket::connect(ws_to("ws://127.0.0.1:1/")); });
    EXPECT_EQ(e.kind(), ErrorKind::other);
    EXPECT_NE(std::string(e.what()).find("Connection refused"), std::string::npos) << e.what();
    e = net_failure(
        [&]() -> awaitable<void> { co_await net::WebSocket::connect(ws_to("http://127.0.0.1/")); });
    EXPECT_EQ(e.kind(), ErrorKind::other);
}

// A message over the client's limit is reported as such, over TLS too (where the closing that
// follows used to be all the caller heard); one at the limit arrives whole.
TEST_F(NetTest, MessageOverTheLimitSaysSo) {
    for (const bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "wss" : "ws");
        auto server = TestServer::websocket(tls, [](WsPeer& p) {
            p.accept();
            p.send_binary(std::string(3000, 'a'));
            p.send_binary(std::string(3001, 'b'));
            for (int i = 0; i < 100; ++i) p.send_binary(std::string(3000, 'c'));  // and it keeps sending
        });
        auto e = net_failure([&]() -> awaitable<void> {
            auto o = ws_to(server->base_url());
            // The limit is inclusive: the first message has exactly 3000 bytes and passes, the
            // second has 3001 and makes the next read throw.
            o.max_message_size = 3000;
            auto ws = co_await net::WebSocket::connect(std::move(o));
            auto first = co_await ws.read();
            EXPECT_EQ(first->data, std::string(3000, 'a'));
            co_await ws.read();
        });
        EXPECT_EQ(e.kind(), ErrorKind::other);
        // cause() is the bare reason, while what() may put context in front of it, so only its
        // ending is compared.
        EXPECT_EQ(e.cause(), "message larger than 3000 bytes");
        EXPECT_TRUE(std::string(e.what()).ends_with("larger than 3000 bytes")) << e.what();
    }
}

TEST_F(NetTest, StallsEndByTimeLimitOrCancellation) {
    auto stall = TestServer::websocket(true, [](WsPeer& p) {
        // The path selects where the server stalls: "/accept" completes the upgrade and then stays
        // silent, other paths get no answer at all.
        if (p.target == "/accept") p.accept();
        p.wait_for_close();
    });
    // A server that never answers the upgrade.
    auto e = net_failure([&]() -> awaitable<void> {
        co_await net::WebSocket::connect(ws_to(stall->base_url() + "/silent", 200ms));
    });
    EXPECT_EQ(e.kind(), ErrorKind::timeout);
    // A read with a limit.
    e = net_failure([&]() -> awaitable<void> {
        auto ws = co_await net::WebSocket::connect(ws_to(stall->base_url() + "/accept"));
        co_await ws.read(200ms);
    });
    EXPECT_EQ(e.kind(), ErrorKind::timeout);
    // A reader task cancelled from outside ends at once, as cancelled.
    const auto started = std::chrono::steady_clock::now();
    bool reader_cancelled = false;
    run_sync([&]() -> awaitable<void> {
        auto ws = co_await net::WebSocket::connect(ws_to(stall->base_url() + "/accept"));
        auto reader = spawn(co_await asio::this_coro::executor, ws.read());
        // Gives the reader time to get into its read, so that the cancellation meets a pending
        // operation.
        co_await sleep_for(50ms);
        reader.cancel();
        co_await reader.wait_for(5s);
        reader_cancelled = reader.cancelled();
    }());
    EXPECT_TRUE(reader_cancelled);
    // The bound is below the 5 s given to wait_for, so a reader that ignored the cancellation
    // could not slip through.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
}

TEST_F(NetTest, HttpRequestSendsAndStreamsTheBody) {
    net::Headers seen;
    std::string method, target, body;
    auto server = TestServer::http(true, [&](HttpPeer& p) {
        seen = p.headers;
        method = p.method;
        target = p.target;
        body = p.body;
        if (p.target == "/chunked") {
            // No length is given, so the client learns where the body ends from end_body() and not
            // from a byte count.
            p.send_head(200, std::nullopt, {{"Content-Type", "audio/x"}});
            p.send_body(std::string(3000, 'a'));
            p.send_body("tail");
            p.end_body();
        } else {
            p.respond(500, "bad", {{"X-Why", "because"}});
        }
    });
    run_sync([&]() -> awaitable<void> {
        auto post = get(server->base_url("localhost") + "/chunked");
        post.method = "POST";
        post.headers = {{"Authorization", "Bearer k"}};
        post.body = R"({"a": 1})";
        auto stream = co_await net::HttpResponseStream::open(post);
        EXPECT_EQ(stream.status(), 200);
        EXPECT_EQ(net::find_header(stream.headers(), "content-type"), "audio/x");
        std::string all;
        for (;;) {
            // An empty piece marks the end of the body. The 3004 bytes need at least three reads
            // of up to 1024.
            auto piece = co_await stream.read_some(1024);
            if (piece.empty()) break;
            EXPECT_LE(piece.size(), 1024u);
            all += piece;
        }
        EXPECT_EQ(all, std::string(3000, 'a') + "tail");

        // An error status is an ordinary result here: the 500 comes back with its body and
        // headers, and nothing is thrown.
        auto r = co_await net::http_request(get(server->base_url() + "/status?x=1"));
        EXPECT_EQ(r.status, 500);
        EXPECT_EQ(r.body, "bad");
        EXPECT_EQ(net::find_header(r.headers, "X-Why"), "because");
    }());
    // The handler overwrote these on the second request, so they describe the GET and show that
    // the POST's authorization and body did not carry over to it.
    EXPECT_EQ(method, "GET");
    EXPECT_EQ(target, "/status?x=1");
    EXPECT_EQ(body, "");
    EXPECT_EQ(net::find_header(seen, "Authorization"), std::nullopt);
}

TEST_F(NetTest, HttpTimeLimitCoversTheWholeExchange) {
    auto server = TestServer::http(false, [](HttpPeer& p) {
        if (p.target == "/slow-body") {
            p.send_head(200, 100);
            p.send_body("part");
        }
        p.wait_for_close();
    });
    for (const char* path : {"/no-head", "/slow-body"}) {
        SCOPED_TRACE(path);
        const auto started = std::chrono::steady_clock::now();
        auto e = net_failure(
            [&]() -> awaitable<void> { co_await net::http_request(get(server->base_url() + path, 300ms)); });
        EXPECT_EQ(e.kind(), ErrorKind::timeout) << e.what();
        EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    }
}

}  // namespace
