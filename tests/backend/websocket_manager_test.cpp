/*
 * Drives a WebSocketManager against a scripted connector and checks its answers, its log lines and
 * its timing. Apart from the check of the service's own periods, a test sets up a Fixture, hands
 * `run` a coroutine that plays the client, and asserts once the loop has ended, on values the
 * coroutine stored through references. Openings use up the connector's script from the front,
 * while the connection it made last keeps a time-stamped record of what was sent. Time is real,
 * not simulated, so lower bounds are exact and upper bounds leave room for a slow machine.
 */
#include "backend/websocket_manager.hpp"

#include <gtest/gtest.h>

#include "backend/backend_module.hpp"
#include "backend/reconnect_fsm.hpp"

#include <deque>
#include <sstream>
#include <string>
#include <vector>

using namespace ns;

namespace {

using namespace std::chrono_literals;

// A connection that stays open and quiet until the session ends; what was sent on it, and when.
struct IdleConnection : BackendConnection {
    std::vector<std::pair<std::chrono::steady_clock::time_point, std::string>> sent;
    awaitable<void> send_text(std::string text) override {
        sent.emplace_back(std::chrono::steady_clock::now(), std::move(text));
        co_return;
    }
    awaitable<std::optional<BackendFrame>> read() override {
        // An hour outlasts every test here. The fixture's io.run() cannot return while this timer
        // is pending, so ending the session has to cancel the read.
        co_await sleep_for(std::chrono::hours(1));
        co_return std::nullopt;
    }
    awaitable<void> close() override { co_return; }
};

// Each opening throws the next scripted failure, or connects when it is null; a network failure
// once the script runs out.
struct ScriptedConnector : BackendConnector {
    std::deque<std::exception_ptr> script;
    bool bundle_unreadable = false;
    // Counted before the outcome is decided, so failed openings are included.
    int openings = 0;
    // Null until an opening succeeds. Shared ownership keeps `sent` readable after the manager is
    // gone, which the heartbeat test relies on.
    std::shared_ptr<IdleConnection> last;  // the connection made last

    Context bundle_context(const std::string&) override {
        if (bundle_unreadable) throw Error("[Errno 2] No such file or directory");
        // A dummy int is enough for a context, because connect() below ignores that argument.
        return std::make_shared<int>(1);
    }
    Context system_context() override { return std::make_shared<int>(2); }
    awaitable<std::shared_ptr<BackendConnection>> connect(std::string, Headers, Context) override {
        ++openings;
        // The default holds only for an empty script. A scripted entry replaces it even when null,
        // so {nullptr} gives one connection and then refusals, while {} refuses from the start.
        std::exception_ptr failure = std::make_exception_ptr(Error("Connection refused"));
        if (!script.empty()) {
            failure = script.front();
            script.pop_front();
        }
        if (failure) std::rethrow_exception(failure);
        last = std::make_shared<IdleConnection>();
        co_return last;
    }
};

// Splits captured output at newlines. The final newline adds no empty entry: "a\nb\n" gives two
// lines and empty text gives none, while a blank line in the middle is kept.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

// One session on a fresh loop: `body` runs, then the session shuts down; returns what it logged.
struct Fixture {
    // Declared first and so destroyed last, after the members that may hold objects tied to it. A
    // fixture is good for one run(): the loop is left stopped when it runs out of work, and
    // nothing here restarts it.
    asio::io_context io;
    std::shared_ptr<ScriptedConnector> connector = std::make_shared<ScriptedConnector>();
    KeyDeriveCache cache;
    WebSocketManager::Settings settings;

    // No such file is needed: the scripted bundle_context() ignores the path. It matters as text,
    // since the expected log lines quote it.
    Fixture() { settings.ca_bundle = "/b.pem"; }

    std::vector<std::string> run(const std::function<awaitable<void>(WebSocketManager&)>& body) {
        WebSocketManager m(io.get_executor(), connector, cache, settings);
        testing::internal::CaptureStderr();
        // Manager and body come in as parameters, not captures: parameters live in the coroutine's
        // frame, while the closure itself is gone after this statement. The copied `body` also
        // keeps a test's own lambda alive while the coroutine made from it is suspended.
        auto task = spawn(io.get_executor(), [](WebSocketManager& m, auto body) -> awaitable<void> {
            co_await body(m);
            co_await m.shutdown();
        }(m, body));
        io.run();
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_TRUE(task.done());
        // An exception that leaves the coroutine is kept in the task and not thrown out of
        // io.run(), so it has to be turned into a test failure here.
        if (auto e = task.exception()) ADD_FAILURE() << describe(e);
        return lines_of(err);
    }
};

// The service's session runs at these periods; the tests below shorten them.
TEST(WebSocketManager, TheServiceUsesTheRealPeriods) {
    const auto s = backend_settings_from_env();
    EXPECT_EQ(s.ping_interval, 10s);
    EXPECT_EQ(s.reconnect_interval, 5s);
    EXPECT_EQ(s.call_timeout, 60s);
    // The reconnection tests below spell this limit as a literal 70 in their loops and log lines,
    // so a change here has to be made there too.
    EXPECT_EQ(MAX_RECONNECT_ATTEMPTS, 70);
}

// The first "ping" goes out with the connection, then one each period; a session that is no
// longer connected sends none.
TEST(WebSocketManager, HeartbeatEveryPeriod) {
    Fixture f;
    f.settings.ping_interval = 50ms;
    f.connector->script = {nullptr};
    std::chrono::steady_clock::time_point connected;
    std::size_t while_connected = 0;
    std::size_t after_disconnect = 0;
    f.run([&](WebSocketManager& m) -> awaitable<void> {
        co_await m.connect("t");
        connected = std::chrono::steady_clock::now();
        co_await sleep_for(320ms);
        while_connected = f.connector->last->sent.size();
        co_await m.disconnect();
        // Three periods long, so a heartbeat that outlived the disconnect would add to the count.
        co_await sleep_for(150ms);
        after_disconnect = f.connector->last->sent.size();
    });
    const auto& sent = f.connector->last->sent;
    // Stops the test here when nothing was sent, since sent[0] is read below.
    ASSERT_GE(sent.size(), 1u);
    for (const auto& [at, text] : sent) EXPECT_EQ(text, "ping");
    EXPECT_LT(sent[0].first - connected, 20ms);
    // 320 ms at 50 ms: the first and six more (a loaded machine may lose one or two).
    EXPECT_GE(while_connected, 5u);
    EXPECT_LE(while_connected, 8u);
    // A timer can fire late but not early, so the full period is a firm lower bound for each gap.
    for (std::size_t i = 1; i < sent.size(); ++i) EXPECT_GE(sent[i].first - sent[i - 1].first, 50ms);
    EXPECT_EQ(after_disconnect, while_connected);
}

// A call whose reply never comes fails after the call limit; the connection stays.
TEST(WebSocketManager, CallEndsAfterItsLimit) {
    Fixture f;
    f.settings.call_timeout = 150ms;
    f.connector->script = {nullptr};
    std::string failure;
    std::chrono::steady_clock::duration took{};
    Json status;
    const Json params = {{"input_key", "k"}};
    f.run([&](WebSocketManager& m) -> awaitable<void> {
        co_await m.connect("t");
        const auto t0 = std::chrono::steady_clock::now();
        // Caught inside the coroutine, so that the status can still be read before the fixture
        // shuts the session down.
        try {
            co_await m.call_method("key_derive_sha512", params);
        } catch (const Error& e) {
            failure = e.what();
        }
        took = std::chrono::steady_clock::now() - t0;
        status = m.get_status();
    });
    EXPECT_EQ(failure, "WebSocket request timeout");
    EXPECT_GE(took, 150ms);
    EXPECT_LT(took, 2s);
    EXPECT_EQ(status["state"], "connected");  // a silent back-end is not a lost connection
}

// The session performs what the reconnection policy asks for: with a back-end that stays
// unreachable, the loop replaces itself after each failure and spends the budget in 35 attempts.
TEST(WebSocketManager, UnreachableBackEndSpendsTheBudget) {
    // The script stays empty, so every opening is refused.
    Fixture f;
    f.settings.reconnect_interval = std::chrono::milliseconds(1);
    Json first, status, again;
    auto lines = f.run([&](WebSocketManager& m) -> awaitable<void> {
        first = co_await m.connect("t");
        while (m.get_status()["reconnect_attempts"] != 70) co_await sleep_for(std::chrono::milliseconds(5));
        // Time for the loop to write its last line, and for any opening beyond the budget to show
        // up in the count below.
        co_await sleep_for(std::chrono::milliseconds(20));
        status = m.get_status();
        again = co_await m.connect("t");
        co_await sleep_for(std::chrono::milliseconds(20));
    });
    EXPECT_EQ(to_wire(first), R"({"success": false, "error": "Connection refused"})");
    EXPECT_EQ(status["state"], "error");
    // The first connect, the loop's 35 attempts, and the connect made after the budget was spent.
    EXPECT_EQ(f.connector->openings, 1 + 35 + 1);

    std::vector<std::string> expected;
    // Each failed attempt uses two counts, its own and that of the loop replacing it. With n = 1
    // the lines are 1/70, the failure of attempt 1, then 2/70; the last round has n = 69 and ends
    // at 70/70, which makes 35 rounds.
    for (int n = 1; n < 70; n += 2) {
        expected.push_back("INFO:ChatService:Attempting to reconnect... (" + std::to_string(n) + "/70)");
        expected.push_back("WARNING:ChatService:Reconnect attempt " + std::to_string(n) +
                           " failed: Connection refused");
        expected.push_back("INFO:ChatService:Attempting to reconnect... (" + std::to_string(n + 1) + "/70)");
    }
    expected.push_back("ERROR:ChatService:Max reconnect attempts reached. Giving up.");
    // Spent: the failed connect after it starts a loop that gives up at once.
    expected.push_back("ERROR:ChatService:Max reconnect attempts reached. Giving up.");
    // Searching for "econnect" matches both "Reconnect" and "reconnect" and leaves out the lines
    // about the direct connects, such as "Failed to connect".
    std::vector<std::string> loop_lines;
    for (const auto& l : lines)
        if (l.find("econnect") != std::string::npos) loop_lines.push_back(l);
    EXPECT_EQ(loop_lines, expected);
}

// Everything one "connectWebsocket" logs and answers, and whether it starts reconnection (its
// loop's first line).
TEST(WebSocketManager, ConnectOutcomes) {
    const std::string bundle = "INFO:ChatService:Using CA bundle for WebSocket TLS: /b.pem";
    // Ends the expected log of every case that starts reconnection; it is absent after a 403 and
    // after a successful retry.
    const std::string loop = "INFO:ChatService:Attempting to reconnect... (1/70)";
    auto tls = [] { return std::make_exception_ptr(BackendTlsError("certificate verify failed")); };
    struct Case {
        const char* name;
        std::deque<std::exception_ptr> script;
        bool bundle_unreadable;
        std::string answer;
        std::vector<std::string> log;
    };
    // A TLS failure leads to a second opening within the same connect, hence two script entries in
    // those cases. With an unreadable bundle one entry is enough: the retry fails while building
    // its context, before it opens anything.
    const Case cases[] = {
        {"network failure",
         {std::make_exception_ptr(Error("Connection refused"))},
         false,
         R"({"success": false, "error": "Connection refused"})",
         {bundle, "ERROR:ChatService:Failed to connect to WebSocket server: Connection refused",
          "ERROR:ChatService:Connection error details:", "Connection refused", loop}},
        {"refusal with 500",
         {std::make_exception_ptr(BackendRefused(500, "HTTP 500"))},
         false,
         R"({"success": false, "error": "HTTP 500"})",
         {bundle, "ERROR:ChatService:Failed to connect to WebSocket server: HTTP 500", loop}},
        {"refusal of the credentials",
         {std::make_exception_ptr(BackendRefused(403, "HTTP 403"))},
         false,
         R"({"success": false, "error": "Authentication failed with status 403"})",
         {bundle, "ERROR:ChatService:Authentication failed: 403"}},
        {"TLS failure, the retry fails too",
         {tls(), tls()},
         false,
         R"({"success": false, "error": "SSL Error: certificate verify failed"})",
         {bundle, "ERROR:ChatService:SSL Error connecting to WebSocket server: certificate verify failed",
          "INFO:ChatService:Retrying WebSocket connection with CA bundle /b.pem",
          "ERROR:ChatService:Fallback connection also failed: certificate verify failed", loop}},
        {"TLS failure, the retry connects",
         {tls(), nullptr},
         false,
         R"({"success": true, "message": "Connected successfully using CA bundle"})",
         {bundle, "ERROR:ChatService:SSL Error connecting to WebSocket server: certificate verify failed",
          "INFO:ChatService:Retrying WebSocket connection with CA bundle /b.pem",
          "INFO:ChatService:Connected on retry with CA bundle /b.pem: wss://localhost:8765/ws"}},
        {"unreadable bundle: the system store, and no retry context",
         {tls()},
         true,
         R"({"success": false, "error": "SSL Error: certificate verify failed"})",
         {"ERROR:ChatService:Failed to create SSL context with CA bundle /b.pem: [Errno 2] No such file or "
          "directory",
          "INFO:ChatService:Fallback to system default SSL context",
          "ERROR:ChatService:SSL Error connecting to WebSocket server: certificate verify failed",
          "INFO:ChatService:Retrying WebSocket connection with CA bundle /b.pem",
          "ERROR:ChatService:Fallback connection also failed: [Errno 2] No such file or directory", loop}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new fixture for each case, because a loop runs once and the attempt count has to start
        // again at 1/70.
        Fixture f;
        f.connector->script = c.script;
        f.connector->bundle_unreadable = c.bundle_unreadable;
        Json answer;
        const auto log = f.run([&](WebSocketManager& m) -> awaitable<void> {
            answer = co_await m.connect("t");
            // The reconnect interval is not shortened here, and the expected logs stop at the
            // loop's first line, so this wait has to end before a second one is due.
            co_await sleep_for(std::chrono::milliseconds(10));  // a loop's first round
        });
        EXPECT_EQ(to_wire(answer), c.answer);
        // The whole log is compared, so an extra, missing or reordered line fails the case.
        EXPECT_EQ(log, c.log);
    }
}

}  // namespace
