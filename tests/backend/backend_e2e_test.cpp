// The real service against the real backend_server over verified TLS, driven by the stand-in host.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <cstdio>
#include <fstream>

#include "../../tools/backend_server/test_pki.hpp"
#include "core/encoding.hpp"
#include "e2e_fixture.hpp"

namespace {

using namespace e2e;

// backend_server on a free port with its own throwaway CA.
struct BackendServer {
    // Returns only once the server has printed its listening line, so a test can connect as soon
    // as the object exists. Port 0 lets the system choose a free port. Extra args follow the fixed
    // options, and no listening line within kWait ends in an exception.
    explicit BackendServer(const std::string& dir, std::vector<std::string> args = {},
                           unsigned short port = 0) {
        ProcessOptions o;
        o.argv = {servers_dir() + "/backend_server", "--port", std::to_string(port), "--ca-out",
                  dir + "/ca.pem"};
        o.argv.insert(o.argv.end(), args.begin(), args.end());
        o.cwd = dir;
        proc = std::make_unique<ChildProcess>(std::move(o));
        // Matched by prefix alone, because the rest of the line holds the port, which is not known
        // beforehand when 0 was asked for.
        auto line = proc->wait_line(
            Stream::out, [](const std::string& l) { return l.rfind("backend_server listening on ", 0) == 0; },
            kWait);
        if (!line) throw std::runtime_error("backend_server did not start");
        // The port is what follows the last colon: a line ending in ":40123" gives 40123. The
        // member needs this-> because the parameter has the same name and still holds the
        // requested port.
        this->port = static_cast<unsigned short>(std::stoi(line->substr(line->rfind(':') + 1)));
        ca = dir + "/ca.pem";
    }
    std::unique_ptr<ChildProcess> proc;
    unsigned short port = 0;
    std::string ca;
};

// Uses the system clock, not the steady one, because the result is compared with a stamp made in
// another process, and only time since the epoch is common to both.
double wall_clock_ms() {
    using namespace std::chrono;
    return duration<double, std::milli>(system_clock::now().time_since_epoch()).count();
}

// Each test starts its own server, then calls start() once to bring up the host link and the
// service; the helpers below work on that pair. Replies and events come over the link, log lines
// from the service's stderr, and the two streams have no order between them.
class BackendTest : public ServiceTest {
protected:
    // Ends with the service connected to the host and its first message taken, but with no
    // connection to the back-end yet: a test asks for that with "connectWebsocket".
    void start(const std::string& host, const std::string& ca_bundle) {
        ProcessOptions o;
        o.argv = {build_dir() + "/native_service"};
        o.env["PIPE_NAME"] = socket;
        o.env["WS_SERVER_HOST"] = host;
        o.env["WS_CA_BUNDLE"] = ca_bundle;
        o.cwd = dir.path;
        add_sanitizer_env(o, dir.path);
        // The host's end has to exist before the service is spawned, since the service connects to
        // the path given in PIPE_NAME.
        host_link();
        service = std::make_unique<ChildProcess>(std::move(o));
        ASSERT_TRUE(this->host->accept(kWait)) << "the service did not connect";
        // Accepts whatever comes first as the greeting, without checking its content.
        greeting = this->host->wait_message([](const Message&) { return true; }, kWait);
        ASSERT_TRUE(greeting);
    }
    void start(const BackendServer& server) { start("localhost:" + std::to_string(server.port), server.ca); }
    void host_link() { host = std::make_unique<HostLink>(socket); }

    // Blocks until the reply is in, so calls made this way never overlap. A test that needs
    // several in flight uses host->request and collects them with reply().
    Json call(const std::string& method, const Json& params = Json::array(),
              std::chrono::milliseconds limit = kWait) {
        const auto id = host->request(method, params);
        return reply(id, limit);
    }
    // The ASSERT macros need a function that returns void, so a missing or non-JSON reply is
    // recorded with ADD_FAILURE and the caller goes on with a null value.
    Json reply(const UuidBytes& id, std::chrono::milliseconds limit = kWait) {
        auto r = host->wait_reply(id, limit);
        if (!r || !r->json()) {
            ADD_FAILURE() << "no JSON reply";
            return nullptr;
        }
        return *r->json();
    }
    // Waits for a line equal to the whole text; for a line whose end varies, use log_count_when
    // with a prefix.
    bool logged(const std::string& line, std::chrono::milliseconds limit = kWait) {
        return service->wait_line_equal(Stream::err, line, limit);
    }
    // Counts what has been read so far and does not wait, so a count of 0 shows only that no such
    // line has arrived yet. The comparison binds tighter than +=, so each line that starts with
    // the prefix adds 1.
    std::size_t log_count(const std::string& prefix) {
        std::size_t n = 0;
        for (const auto& l : service->lines(Stream::err)) n += l.rfind(prefix, 0) == 0;
        return n;
    }
    // The count once it has reached `expected` or the wait ran out: stderr is read apart from
    // the link, so a line printed before a reply can arrive after it.
    std::size_t log_count_when(const std::string& prefix, std::size_t expected) {
        // The outcome of the wait is dropped on purpose: the caller compares the count returned,
        // which also catches too many lines. With 1 expected and 2 present, it returns 2.
        eventually([&] { return log_count(prefix) >= expected; });
        return log_count(prefix);
    }
    // The default "" keeps an event message without an "event" member from throwing; it just does
    // not match.
    static bool is_event(const Message& m) {
        return m.type == RpcTypes::EVENT && m.json() && m.json()->value("event", "") == "websocket_event";
    }
    std::vector<Json> events() {
        std::vector<Json> out;
        for (const auto& m : host->messages())
            if (is_event(m)) out.push_back((*m.json())["data"]);
        return out;
    }
    // Counts without copying the payloads, which matters when it is polled with tens of thousands
    // of events waiting.
    std::size_t event_count() { return host->count(is_event); }
};

// One session from start to end, where later steps build on earlier ones: the refused token comes
// before the good one, and the key cached midway is what the disconnect at the end clears.
TEST_F(BackendTest, SessionChatKeysAndEvents) {
    BackendServer server(dir.path, {"--token", "tok-123", "--event-every", "0.2", "--secret", "s3"});
    start(server);

    // Comparing the wire text checks the order of the members and the spacing as well as the
    // values.
    EXPECT_EQ(
        to_wire(call("getWebsocketStatus")),
        R"({"state": "disconnected", "latency_ms": 0, "last_pong_time": 0, "auth_failed": false, "reconnect_attempts": 0})");
    EXPECT_EQ(
        to_wire(call("chat", Json::array({{{"content", "hi"}}}))),
        R"({"success": false, "content": "抱歉，我现在无法回复，请稍后再试。", "error": "WebSocket not connected"})");
    EXPECT_TRUE(
        logged("ERROR:ChatService:Failed to call generate_response via WebSocket: WebSocket not connected"));

    // A wrong token is refused for good; reconnection is then off until re-enabled.
    EXPECT_EQ(to_wire(call("connectWebsocket", Json::array({"wrong"}))),
              R"({"success": false, "error": "Authentication failed with status 401"})");
    EXPECT_EQ(call("getWebsocketStatus")["auth_failed"], true);
    EXPECT_EQ(call("getWebsocketStatus")["state"], "error");
    EXPECT_EQ(log_count("INFO:ChatService:Attempting to reconnect"), 0u);

    // Two connects at once: the second waits for the first and finds it connected.
    const auto a = host->request("connectWebsocket", Json::array({"tok-123"}));
    // Both requests are sent before either reply is read; call() would have waited for the first
    // and left nothing to overlap.
    const auto b = host->request("connectWebsocket", Json::array({"tok-123"}));
    EXPECT_EQ(to_wire(reply(a)), R"({"success": true, "message": "Connected successfully"})");
    EXPECT_EQ(to_wire(reply(b)), R"({"success": true, "message": "Already connected"})");
    EXPECT_TRUE(logged("INFO:ChatService:Connected to WebSocket server at wss://localhost:" +
                       std::to_string(server.port) + "/ws"));

    // Heartbeat: the first ping goes out at once; its pong gives the latency.
    ASSERT_TRUE(eventually([&] { return call("getWebsocketStatus").contains("last_pong_elapsed"); }));
    // The status before connecting had no "last_pong_elapsed", so its presence shows that a pong
    // has come in and that the latency is a measured one.
    const Json status = call("getWebsocketStatus");
    EXPECT_EQ(status["state"], "connected");
    EXPECT_EQ(status["auth_failed"], false);
    EXPECT_GT(status["latency_ms"].get<double>(), 0);
    EXPECT_LT(status["latency_ms"].get<double>(), 5000);

    // Chat with a history window.
    Json r = call("chat", Json::array({{{"user_id", "u1"}, {"content", "第一"}, {"historyCount", 1}}}));
    EXPECT_EQ(r["content"], "echo: 第一");
    r = call("chat", Json::array({{{"user_id", "u1"}, {"content", "second"}, {"historyCount", 1}}}));
    EXPECT_EQ(r["messages_seen"], 4);  // system, the last exchange, the new message
    // Two exchanges made four messages, but historyCount 1 also trims what is stored: only the
    // last question and its answer remain.
    const Json h = call("getHistory", Json::array({"u1"}));
    ASSERT_EQ(h.size(), 2u);
    EXPECT_EQ(h[0]["content"], "second");
    EXPECT_EQ(h[1]["content"], "echo: second");

    // Derived keys: the mask decodes to the server's HKDF output; the second comes from the cache.
    const std::string expected = backend_server::hkdf_sha512("k1", "s3", 32);
    std::vector<std::string> masked;
    for (int i = 0; i < 2; ++i) {
        r = call("keyDeriveSha512", Json::array({{{"input_key", "k1"}}}));
        ASSERT_EQ(r["success"], true) << to_wire(r);
        masked.push_back(r["derived_key"].get<std::string>());
        // The decoded 64 bytes are 32 bytes of masked key, then 32 bytes that carry the time stamp
        // needed to unmask it.
        const Bytes m = base64_decode(masked.back());
        ASSERT_EQ(m.size(), 64u);
        std::uint64_t stamp = 0;
        // The second half is eight groups of four bytes, and the last byte of each group is one
        // byte of the stamp, highest first: indexes 35, 39, and so on up to 63.
        for (int k = 0; k < 8; ++k) stamp = (stamp << 8) | m[32 + 4 * k + 3];
        std::string key;
        // Each key byte is XORed with one of the stamp's eight bytes in turn. For k = 0 the shift
        // is 56 (the highest byte), for k = 7 it is 0, and k = 8 starts again at 56.
        for (int k = 0; k < 32; ++k)
            key.push_back(static_cast<char>(m[k] ^ static_cast<std::uint8_t>(stamp >> (56 - 8 * (k % 8)))));
        EXPECT_EQ(key, expected);
        // The stamp is in milliseconds since the epoch and may be up to 1 s ahead of this clock or
        // 60 s behind it. The second bound adds to the stamp instead of subtracting from now, so
        // the unsigned values cannot wrap below zero.
        const auto now = static_cast<std::uint64_t>(wall_clock_ms());
        EXPECT_LE(stamp, now + 1000);
        EXPECT_GE(stamp + 60000, now);
    }
    // Both replies decode to the same key, so masking is done anew for each reply, even when the
    // key comes from the cache.
    EXPECT_NE(masked[0], masked[1]);
    EXPECT_EQ(log_count_when("INFO:ChatService:Cached new original key for: ", 1), 1u);
    EXPECT_EQ(log_count_when("INFO:ChatService:Using cached original key for: ", 1), 1u);
    // The entry's id is the same in both lines, and no digest of the input key that anyone with
    // the log could recompute.
    const auto label = [&](const std::string& prefix) {
        // Gives the rest of the first line with that prefix, or an empty string when there is
        // none. The counts above have already waited for both lines.
        for (const auto& l : service->lines(Stream::err))
            if (l.starts_with(prefix)) return l.substr(prefix.size());
        return std::string();
    };
    const std::string id = label("INFO:ChatService:Cached new original key for: ");
    EXPECT_TRUE(id.starts_with("key_length=32 id=")) << id;
    // Exactly eight characters follow "id=".
    EXPECT_EQ(id.size(), std::string("key_length=32 id=").size() + 8) << id;
    EXPECT_EQ(label("INFO:ChatService:Using cached original key for: "), id);
    EXPECT_NE(id, "key_length=32 id=" + sha256_hex("k1_32").substr(0, 8));
    for (const auto& l : service->lines(Stream::err)) EXPECT_EQ(l.find("tok-123"), std::string::npos) << l;

    // Events arrive in order, unchanged.
    ASSERT_TRUE(eventually([&] { return events().size() >= 3; }));
    // One snapshot for the whole loop, since ticks keep arriving. Sequence numbers start at 1, so
    // index 0 must hold 1.
    const auto ev = events();
    for (std::size_t i = 0; i < ev.size(); ++i) {
        EXPECT_EQ(ev[i]["type"], "tick");
        EXPECT_EQ(ev[i]["seq"], static_cast<int>(i + 1));
        EXPECT_EQ(ev[i]["message"], "事件");
    }

    EXPECT_EQ(to_wire(call("disconnectWebsocket")), R"({"success": true, "message": "Disconnected"})");
    EXPECT_TRUE(logged("INFO:ChatService:Cleared key_derive_sha512 cache"));
    EXPECT_EQ(call("getWebsocketStatus")["state"], "disconnected");
    // Our own closing handshake is a clean close: the reader ends without a word.
    std::this_thread::sleep_for(200ms);
    // A line that must not appear cannot be waited for, hence the short pause before counting.
    EXPECT_EQ(log_count("INFO:ChatService:WebSocket connection closed"), 0u);
    EXPECT_EQ(log_count("INFO:ChatService:Attempting to reconnect"), 0u);
    // "k1" was cached before the disconnect. With the cache cleared, deriving it needs the
    // connection again, so the call fails.
    EXPECT_EQ(to_wire(call("keyDeriveSha512", Json::array({{{"input_key", "k1"}}}))),
              R"({"success": false, "error": "WebSocket call failed: WebSocket not connected"})");
}

// A process's resident memory ("VmRSS:") or its peak ("VmHWM:") in bytes (Linux /proc).
std::size_t memory_of(pid_t pid, const std::string& field) {
    // Reads the file word by word and takes the word after the field's name, which must include
    // its colon. "VmRSS: 20480 kB" gives 20480 * 1024 = 20971520 bytes. A missing file or field
    // gives 0.
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string key;
    std::size_t kb = 0;
    while (in >> key) {
        if (key == field) {
            in >> kb;
            break;
        }
    }
    return kb * 1024;
}

// A host that stops reading leaves the back-end's events in the back-end's connection instead of
// in the service's memory; once it reads again, every event arrives, in order.
TEST_F(BackendTest, EventsWaitInTheBackEndWhileTheHostDoesNotRead) {
#if defined(__SANITIZE_ADDRESS__)
    // Unoptimised and instrumented, both ends take tens of times longer per event.
    constexpr int kEvents = 5000;
#else
    constexpr int kEvents = 50000;
#endif
    BackendServer server(dir.path, {"--event-burst", std::to_string(kEvents)});
    start(server);
    // The baseline is taken before connecting, so everything the burst adds counts as growth.
    const std::size_t before = memory_of(service->pid(), "VmRSS:");
    // Reading stops before the request goes out, so even the reply to the connect stays unread
    // until resume_reading().
    host->pause_reading();
    const auto id = host->request("connectWebsocket", Json::array({"t"}));
    std::this_thread::sleep_for(3s);
    // The peak, not the current size, so memory that was taken and given back during the three
    // seconds still counts.
    const std::size_t peak = memory_of(service->pid(), "VmHWM:");
    // Both values are unsigned, so a difference below zero would wrap to a huge number. The limit
    // below, 64 MiB, allows about 1342 bytes for each of 50000 events.
    const std::size_t growth = peak > before ? peak - before : 0;
    std::printf("service memory while %d events waited for the host: +%.1f MB\n", kEvents, growth / 1e6);
#if !defined(__SANITIZE_ADDRESS__)
    // Each event waiting in the service as its own send task held about 3.7 KB (185 MB here).
    EXPECT_LT(growth, 64u << 20);
#endif
    host->resume_reading();
    EXPECT_EQ(reply(id)["success"], true);
    ASSERT_TRUE(eventually([&] { return event_count() >= std::size_t(kEvents); }, 60s)) << event_count();
    const auto got = events();
    // ASSERT stops at the first gap or swap; EXPECT would report every event after it as well.
    for (int i = 0; i < kEvents; ++i) ASSERT_EQ(got[i]["seq"], i + 1) << "event " << i;
}

// 401, 403 and 409 count as refused credentials: they set auth_failed and stop reconnection. A 500
// is taken as a passing failure, so auth_failed stays false and the first reconnection attempt
// follows.
TEST_F(BackendTest, RefusalsByStatus) {
    struct Case {
        int status;
        bool credentials;
    };
    // Every status gets a new server and a new service, because auth_failed and the attempt
    // counter live in the service and would carry over to the next case.
    for (const Case c : {Case{401, true}, Case{403, true}, Case{409, true}, Case{500, false}}) {
        SCOPED_TRACE(c.status);
        TempDir d;
        BackendServer server(d.path, {"--refuse-status", std::to_string(c.status)});
        // start() reads the fixture's socket path, so it must be changed before that call; each
        // case then has its own socket in its own directory.
        socket = d.path + "/h.sock";
        start(server);
        const Json r = call("connectWebsocket", Json::array({"t"}));
        if (c.credentials) {
            EXPECT_EQ(to_wire(r), "{\"success\": false, \"error\": \"Authentication failed with status " +
                                      std::to_string(c.status) + "\"}");
            EXPECT_EQ(call("getWebsocketStatus")["auth_failed"], true);
            EXPECT_TRUE(logged("ERROR:ChatService:Authentication failed: " + std::to_string(c.status)));
            std::this_thread::sleep_for(200ms);
            EXPECT_EQ(log_count("INFO:ChatService:Attempting to reconnect"), 0u);
        } else {
            EXPECT_EQ(to_wire(r),
                      R"({"success": false, "error": "server rejected WebSocket connection: HTTP 500"})");
            EXPECT_TRUE(logged("INFO:ChatService:Attempting to reconnect... (1/70)"));
            EXPECT_EQ(call("getWebsocketStatus")["auth_failed"], false);
        }
        // Dropping the link is what tells the service to end, so it has to come before the wait
        // for exit code 0.
        host.reset();
        EXPECT_EQ(service->wait_exit(kWait), std::optional<int>(0));
        service.reset();
    }
}

TEST_F(BackendTest, UntrustedCertificateIsRefusedAndRetriedOnce) {
    BackendServer server(dir.path);
    // A bundle that does not hold the server's CA: the system's own.
    start("localhost:" + std::to_string(server.port), "/etc/ssl/certs/ca-certificates.crt");
    Json r = call("connectWebsocket", Json::array({"t"}));
    EXPECT_EQ(r["success"], false);
    // Only the start of the message is compared; the text after it may vary.
    EXPECT_EQ(r["error"].get<std::string>().rfind("SSL Error: certificate verify failed", 0), 0u)
        << to_wire(r);
    EXPECT_TRUE(logged(
        "INFO:ChatService:Retrying WebSocket connection with CA bundle /etc/ssl/certs/ca-certificates.crt"));
    EXPECT_EQ(
        log_count_when("ERROR:ChatService:Fallback connection also failed: certificate verify failed", 1),
        1u);
    r = call("connectWebsocket", Json::array({"t"}));
    EXPECT_EQ(r["success"], false);
    EXPECT_EQ(log_count_when("INFO:ChatService:Retrying WebSocket connection", 1), 1u);  // once per process
    // The handshake fails on the certificate, so the server never gets as far as reporting an open
    // connection.
    EXPECT_FALSE(server.proc->wait_line_prefix(Stream::out, "connection opened", 100ms));
}

// With the bundle missing, the service falls back to the system's store, which does not hold the
// server's throwaway CA, so the connect still fails. Each step leaves its own log line, and the
// last one names the missing file.
TEST_F(BackendTest, MissingBundleFallsBackToSystemStore) {
    BackendServer server(dir.path);
    start("localhost:" + std::to_string(server.port), dir.path + "/missing.pem");
    const Json r = call("connectWebsocket", Json::array({"t"}));
    EXPECT_EQ(r["success"], false);
    EXPECT_TRUE(logged("INFO:ChatService:Fallback to system default SSL context"));
    EXPECT_EQ(log_count_when("ERROR:ChatService:Failed to create SSL context with CA bundle " + dir.path +
                                 "/missing.pem: ",
                             1),
              1u);
    EXPECT_EQ(
        log_count_when(
            "ERROR:ChatService:Fallback connection also failed: [Errno 2] No such file or directory", 1),
        1u);
}

TEST_F(BackendTest, CleanCloseByServerKeepsStateUntilACallMeetsIt) {
    BackendServer server(dir.path, {"--close-after", "1"});  // closes after the first ping
    start(server);
    EXPECT_EQ(call("connectWebsocket", Json::array({""}))["success"], true);
    // Waiting for the server's own line makes sure the close has happened before the state is
    // read.
    ASSERT_TRUE(server.proc->wait_line_equal(Stream::out, "connection closed by server", kWait));
    EXPECT_EQ(call("getWebsocketStatus")["state"], "connected");
    EXPECT_EQ(to_wire(call("connectWebsocket", Json::array({"t"}))),
              R"({"success": true, "message": "Already connected"})");
    // The first call that needs the connection finds it closed. Only then does the state become
    // "disconnected" and reconnection start.
    EXPECT_EQ(to_wire(call("keyDeriveSha512", Json::array({{{"input_key", "k"}}}))),
              R"({"success": false, "error": "WebSocket call failed: WebSocket connection closed"})");
    EXPECT_EQ(call("getWebsocketStatus")["state"], "disconnected");
    EXPECT_TRUE(logged("INFO:ChatService:Attempting to reconnect... (1/70)"));
    EXPECT_EQ(log_count("INFO:ChatService:WebSocket connection closed"), 0u);  // the reader saw a clean close
}

TEST_F(BackendTest, RealTimeUncleanDropReconnectsAfterFiveSeconds) {
    BackendServer server(dir.path, {"--drop-after", "2"});  // ping, one call, then the drop
    start(server);
    EXPECT_EQ(call("connectWebsocket", Json::array({"t"}))["success"], true);
    EXPECT_EQ(call("keyDeriveSha512", Json::array({{{"input_key", "k"}}}))["success"], true);
    // The third message (a call) meets the drop.
    const auto id = host->request("keyDeriveSha512", Json::array({{{"input_key", "k2"}}}));
    ASSERT_TRUE(
        service->wait_line_prefix(Stream::err, "INFO:ChatService:WebSocket connection closed: ", kWait));
    // The clock starts when the log line is seen, slightly after the drop itself, so the lower
    // bound is 4.5 s rather than the full five.
    const auto dropped = std::chrono::steady_clock::now();
    EXPECT_TRUE(logged("INFO:ChatService:Cleared key_derive_sha512 cache"));
    EXPECT_TRUE(logged("INFO:ChatService:Attempting to reconnect... (1/70)"));
    ASSERT_TRUE(logged("INFO:ChatService:Reconnect successful", 20s));
    const auto waited = std::chrono::steady_clock::now() - dropped;
    EXPECT_GE(waited, 4500ms);
    EXPECT_LT(waited, 15s);
    // A successful reconnection sets the counter back to 0, so a later drop starts again at
    // attempt 1.
    EXPECT_EQ(call("getWebsocketStatus")["reconnect_attempts"], 0);
    (void)id;  // its reply comes after its own 60 s; not awaited here
    // After the reconnection the key is derived again: the cache was emptied by the drop.
    EXPECT_EQ(call("keyDeriveSha512", Json::array({{{"input_key", "k"}}}))["success"], true);
    // One line is from before the drop and one from after it. "k2" adds none, because its call
    // never got an answer.
    EXPECT_EQ(log_count_when("INFO:ChatService:Cached new original key for: ", 2), 2u);
}

// Seven chats hold all the permits while their replies take 7 s, so the eighth gives up after 5 s.
// The reply delay must stay longer than that wait, or a permit would come free in time.
TEST_F(BackendTest, RealTimeEighthChatWaitsFiveSecondsForAPermit) {
    BackendServer server(dir.path, {"--reply-delay", "7000"});
    start(server);
    EXPECT_EQ(call("connectWebsocket", Json::array({"t"}))["success"], true);
    std::vector<UuidBytes> ids;
    for (int i = 0; i < 8; ++i) ids.push_back(host->request("chat", Json::array({{{"content", "q"}}})));
    const auto t0 = std::chrono::steady_clock::now();
    // Replies are matched by id, so the last request's answer can be read first; it arrives before
    // the other seven.
    EXPECT_EQ(to_wire(reply(ids[7])),
              R"({"success": false, "error": "等待空闲资源超时（5秒），当前服务繁忙，请稍后再试。"})");
    const auto waited = std::chrono::steady_clock::now() - t0;
    EXPECT_GE(waited, 4500ms);
    for (int i = 0; i < 7; ++i) EXPECT_EQ(reply(ids[i])["success"], true);
}

// Both calls are pending together, so the test takes about one minute, not two. The 90 s limits
// leave room beyond the service's own 60 s timeout.
TEST_F(BackendTest, RealTimeCallsEndAfterSixtySeconds) {
    BackendServer server(dir.path, {"--ignore-calls"});
    start(server);
    EXPECT_EQ(call("connectWebsocket", Json::array({"t"}))["success"], true);
    const auto chat = host->request("chat", Json::array({{{"content", "q"}}}));
    const auto key = host->request("keyDeriveSha512", Json::array({{{"input_key", "k"}}}));
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(to_wire(reply(chat, 90s)), R"({"success": false, "error": "请求处理超时"})");
    EXPECT_EQ(to_wire(reply(key, 90s)),
              R"({"success": false, "error": "WebSocket call failed: WebSocket request timeout"})");
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 59s);
    // The chat named no user, so its history would be under "default_user"; a chat that timed out
    // leaves nothing there, not even the question.
    EXPECT_TRUE(call("getHistory", Json::array({"default_user"})).empty());
}

}  // namespace
