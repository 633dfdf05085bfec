// The back-end session's connector over net/: the failures it must tell apart, in the session's
// own words, against real peers on 127.0.0.1.
#include "backend/net_connector.hpp"
#include "backend/websocket_manager.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "support/run_sync.hpp"
#include "support/test_peers.hpp"

using namespace std::chrono_literals;
using namespace ns;
using namespace ns::testing;

namespace {

struct NetConnectorTest : ::testing::Test {
    // Allows 2 s for opening a connection. It must be declared before trusted, whose initialiser
    // uses it.
    std::shared_ptr<BackendConnector> connector = make_net_connector(2s);
    BackendConnector::Context trusted = connector->bundle_context(TestCerts::get().ca);

    std::shared_ptr<BackendConnection> connect(const std::string& url, BackendConnector::Context ctx = {}) {
        // An empty context stands for the trusted test CA, so the table rows with {} get past
        // certificate checking.
        return run_sync(connector->connect(url, {}, ctx ? ctx : trusted));
    }
};

// What a failure was: its type's name and its text.
template <class F>
std::pair<std::string, std::string> failure_of(F&& body) {
    // The first matching handler wins, so the specific types have to come before Error. An
    // exception of another type is not caught and fails the test.
    try {
        body();
    } catch (const BackendTlsError& e) {
        return {"tls", e.what()};
    } catch (const BackendRefused& e) {
        return {"refused " + std::to_string(e.status()), e.what()};
    } catch (const BackendConnectionClosed& e) {
        return {"closed", e.what()};
    } catch (const Error& e) {
        return {"other", e.what()};
    }
    return {"none", ""};
}

// A port that takes TCP connections (the kernel completes them) but never answers.
struct SilentListener {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    int port = 0;
    SilentListener() {
        // The port stays 0, so the kernel picks a free one; getsockname() then reports which, in
        // network byte order.
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (::bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd, 4) != 0 ||
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            throw std::runtime_error("cannot listen");
        port = ntohs(a.sin_port);
    }
    ~SilentListener() { ::close(fd); }
};

TEST_F(NetConnectorTest, OpeningFailuresInTheSessionsWords) {
    auto refusing = TestServer::websocket(true, [](WsPeer& p) { p.reject(500); });
    SilentListener silent;
    const auto untrusted = connector->bundle_context(TestCerts::get().other_ca);
    struct Case {
        std::string url;
        BackendConnector::Context ctx;
        std::string kind, text;  // text: exact, or a prefix when it ends in "..."
    } cases[] = {
        {"wss://127.0.0.1:1/ws", {}, "other", "Connect call failed (127.0.0.1, 1): Connection refused"},
        {"wss://127.0.0.1:" + std::to_string(silent.port) + "/ws",
         {},
         "other",
         "timed out during opening handshake"},
        {refusing->base_url() + "/ws", {}, "refused 500", "server rejected WebSocket connection: HTTP 500"},
        {refusing->base_url() + "/ws", untrusted, "tls", "certificate verify failed: ..."},
        {"https://127.0.0.1/ws", {}, "other", "invalid URI: https://127.0.0.1/ws"},
    };
    for (const auto& c : cases) {
        const auto [kind, text] = failure_of([&] { connect(c.url, c.ctx); });
        EXPECT_EQ(kind, c.kind) << c.url << ": " << text;
        if (c.text.ends_with("...")) {
            EXPECT_EQ(text.rfind(c.text.substr(0, c.text.size() - 3), 0), 0u) << text;
        } else {
            EXPECT_EQ(text, c.text);
        }
    }
}

TEST_F(NetConnectorTest, TrustContexts) {
    const std::string garbage = ::testing::TempDir() + "/not-a-bundle.pem";
    // The temporary stream is closed at the end of this statement, so the text is on file before
    // the connector reads it.
    std::ofstream(garbage) << "not a certificate\n";
    // A missing file is an ordinary error with the system's wording, while a file that exists but
    // holds no certificate counts as a TLS failure below.
    auto [kind, text] = failure_of([&] { connector->bundle_context("/nonexistent/ca.pem"); });
    EXPECT_EQ(kind, "other");
    EXPECT_EQ(text, "[Errno 2] No such file or directory: '/nonexistent/ca.pem'");
    std::tie(kind, text) = failure_of([&] { connector->bundle_context(garbage); });
    EXPECT_EQ(kind, "tls") << text;
    // The wording is left open here; it only has to say something.
    EXPECT_FALSE(text.empty());
    EXPECT_NE(connector->system_context(), nullptr);
}

TEST_F(NetConnectorTest, HowTheServerEndsTheConnection) {
    struct Case {
        std::function<void(WsPeer&)> end;
        // Codes 1000 and 1001 end the reading quietly. Other codes raise an error with the number,
        // and with the reason in brackets if one was given: 4000 with "bye" reads "received 4000
        // (bye)". A dropped connection has no close code, so its text is not pinned.
        std::string outcome;  // "clean" or the failure's text; "closed: ..." for any text
    } cases[] = {
        {[](WsPeer& p) { p.close(1000); }, "clean"},
        {[](WsPeer& p) { p.close(1001, "going away"); }, "clean"},
        {[](WsPeer& p) { p.close(4000, "bye"); }, "closed: received 4000 (bye)"},
        {[](WsPeer& p) { p.close(1011); }, "closed: received 1011"},
        {[](WsPeer& p) { p.drop(); }, "closed: ..."},
    };
    for (const auto& c : cases) {
        auto server = TestServer::websocket(true, [&](WsPeer& p) {
            p.accept();
            p.send_text("hello");
            c.end(p);
        });
        std::string outcome, late;
        // The lambda is called on the spot and lives until run_sync() returns, so its reference
        // captures stay valid while the coroutine is suspended.
        run_sync([&]() -> awaitable<void> {
            auto ws = co_await connector->connect(server->base_url() + "/ws", {}, trusted);
            const auto first = co_await ws->read();
            // The greeting must arrive even though the server ends the connection right after it.
            // EXPECT is used because ASSERT contains a plain return, which a coroutine does not
            // allow.
            EXPECT_TRUE(first && first->data == "hello" && !first->binary);
            try {
                const auto next = co_await ws->read();
                outcome = next ? "a message" : "clean";
            } catch (const BackendConnectionClosed& e) {
                outcome = std::string("closed: ") + e.what();
            }
            try {
                // However the connection ended, clean or not, a later send must fail, and with the
                // same text each time.
                co_await ws->send_text("late");
            } catch (const BackendConnectionClosed& e) {
                late = e.what();
            }
        }());
        if (c.outcome == "closed: ...") {
            EXPECT_EQ(outcome.rfind("closed: ", 0), 0u) << outcome;
        } else {
            EXPECT_EQ(outcome, c.outcome);
        }
        EXPECT_EQ(late, "WebSocket connection is closed");
    }
}

TEST_F(NetConnectorTest, OwnCloseIsCleanAndEndsSending) {
    std::optional<net::CloseInfo> seen;
    auto server = TestServer::websocket(true, [&](WsPeer& p) {
        p.accept();
        while (auto m = p.read()) p.send_text(m->data);
        // The echo loop stops when read() yields no message, and the client's close code is then
        // kept for the check at the end.
        seen = p.client_close();
    });
    std::string late;
    run_sync([&]() -> awaitable<void> {
        auto ws = co_await connector->connect(server->base_url() + "/ws", {}, trusted);
        co_await ws->send_text("ping");
        const auto echo = co_await ws->read();
        EXPECT_TRUE(echo && echo->data == "ping");
        // After the session's own close, reading gives an empty result instead of throwing, but
        // sending throws.
        co_await ws->close();
        const auto end = co_await ws->read();
        EXPECT_FALSE(end);  // the reader sees a clean end
        try {
            co_await ws->send_text("late");
        } catch (const BackendConnectionClosed& e) {
            late = e.what();
        }
    }());
    EXPECT_EQ(late, "WebSocket connection is closed");
    // The server's handler writes to seen, so the server is destroyed before the variable is read.
    server.reset();
    ASSERT_TRUE(seen);
    // close() was called without a code, and the peer must receive 1000.
    EXPECT_EQ(seen->code, 1000);
}

// The session's reconnection loop over this connector, against a port that refuses, with the
// wait between attempts shortened from its 5 seconds: 35 real attempts spend the budget of 70,
// and a further failed connect gives up at once.
TEST(NetConnectorSession, UnreachableBackEndSpendsTheWholeBudget) {
    asio::io_context io;
    KeyDeriveCache cache;
    WebSocketManager::Settings settings;
    settings.url = "wss://127.0.0.1:1/ws";
    settings.ca_bundle = TestCerts::get().ca;
    settings.reconnect_interval = 2ms;
    WebSocketManager m(io.get_executor(), make_net_connector(2s), cache, settings);
    Json first, status;
    ::testing::internal::CaptureStderr();
    // Named: the coroutine's frame refers to the lambda, which must outlive the loop's run.
    auto body = [&]() -> awaitable<void> {
        first = co_await m.connect("t");
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (m.get_status()["reconnect_attempts"] != 70 && std::chrono::steady_clock::now() < deadline)
            co_await sleep_for(5ms);
        co_await sleep_for(30ms);
        status = m.get_status();
        co_await m.connect("t");
        co_await sleep_for(30ms);
        co_await m.shutdown();
    };
    auto task = spawn(io.get_executor(), body());
    io.run();
    std::istringstream err(::testing::internal::GetCapturedStderr());
    ASSERT_TRUE(task.done());
    ASSERT_FALSE(task.exception()) << describe(task.exception());
    EXPECT_EQ(first["success"], false);
    EXPECT_EQ(first["error"], "Connect call failed (127.0.0.1, 1): Connection refused");
    EXPECT_EQ(status["state"], "error");
    EXPECT_EQ(status["reconnect_attempts"], 70);
    std::vector<std::string> failed, counts;
    std::size_t give_ups = 0;
    for (std::string l; std::getline(err, l);) {
        if (l.rfind("WARNING:ChatService:Reconnect attempt ", 0) == 0) failed.push_back(l);
        if (l.rfind("INFO:ChatService:Attempting to reconnect... (", 0) == 0) counts.push_back(l);
        if (l == "ERROR:ChatService:Max reconnect attempts reached. Giving up.") ++give_ups;
    }
    ASSERT_EQ(failed.size(), 35u);
    EXPECT_EQ(failed.front(),
              "WARNING:ChatService:Reconnect attempt 1 failed: Connect call failed (127.0.0.1, 1): "
              "Connection refused");
    EXPECT_EQ(failed.back().rfind("WARNING:ChatService:Reconnect attempt 69 failed: ", 0), 0u);
    ASSERT_EQ(counts.size(), 70u);
    EXPECT_EQ(counts.back(), "INFO:ChatService:Attempting to reconnect... (70/70)");
    EXPECT_EQ(give_ups, 2u);
}

}  // namespace
