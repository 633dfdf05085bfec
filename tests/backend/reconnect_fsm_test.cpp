#include "backend/reconnect_fsm.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <string>
#include <vector>

using namespace ns;

namespace {

using AttemptAction = ReconnectFsm::Attempt::Action;
using LoopAction = ReconnectFsm::Loop::Action;
using Event = ReconnectFsm::Event;
using Outcome = ReconnectFsm::Outcome;

// What one step of a connection attempt meets: the opening of a connection, or the building of
// the retry's context (`built`).
const Outcome ok{Event::opened}, built{Event::done}, tls{Event::tls_failure, "certificate verify failed"},
    down{Event::failed, "Connection refused"};
Outcome refused(int status) { return {Event::refused, "HTTP " + std::to_string(status), status}; }

// The lines as the machine wrote them, one a line: the level and the text; a failure's details on
// a line of their own. The shell's own notes start with "--".
struct Recorder : ReconnectLog {
    std::string text;
    void add(const char* level, std::string_view line) {
        text.append(level).append(" ").append(line).append("\n");
    }
    void info(std::string_view line) override { add("INFO", line); }
    void warning(std::string_view line) override { add("WARNING", line); }
    void error(std::string_view line) override { add("ERROR", line); }
    void error(std::string_view line, std::string_view details) override {
        add("ERROR", line);
        text.append(details).append("\n");
    }
};

// The expected lines.
std::string attempt(int n) { return "INFO Attempting to reconnect... (" + std::to_string(n) + "/70)\n"; }
std::string failed(int n, const std::string& e) {
    return "WARNING Reconnect attempt " + std::to_string(n) + " failed: " + e + "\n";
}
std::string loop_error(int n, const std::string& e) {
    return "ERROR Reconnect attempt " + std::to_string(n) + " error: " + e + "\n";
}
const std::string cannot_connect =
    "ERROR Failed to connect to WebSocket server: Connection refused\nERROR Connection error "
    "details:\nConnection refused\n";
std::string refused_line(int status) {
    return "ERROR Failed to connect to WebSocket server: HTTP " + std::to_string(status) + "\n";
}
std::string auth_failed(int status) {
    return "ERROR Authentication failed: " + std::to_string(status) + "\n";
}
const std::string ssl_error = "ERROR SSL Error connecting to WebSocket server: certificate verify failed\n";
const std::string retry = "INFO Retrying WebSocket connection with CA bundle /b.pem\n";
std::string retry_failed(const std::string& e) {
    return "ERROR Fallback connection also failed: " + e + "\n";
}
const std::string connected = "INFO Connected to WebSocket server at wss://b/ws\n";
const std::string connected_fallback =
    "WARNING Connected to WebSocket server using fallback certificate bundle: wss://b/ws\n";
const std::string connected_retry = "INFO Connected on retry with CA bundle /b.pem: wss://b/ws\n";
const std::string reconnected = "INFO Reconnect successful\n";
const std::string give_up = "ERROR Max reconnect attempts reached. Giving up.\n";
const std::string host_connects = "-- host connects\n";
// The answers of failed attempts, as a loop logs them.
const std::string refused_answer = "Connection refused";
const std::string ssl_answer = "SSL Error: certificate verify failed";

// The session's shell around the machine, without sockets or timers: it performs each action with
// the scripted outcomes. A loop is a task: starting one cancels the running one, a task cancelled
// before it ran never runs, and a cancelled one meets its cancellation at its next wait, as on the
// event loop. Loops run in the order they were started, as there, where a new loop runs once the
// running one stops or waits.
struct Session {
    struct LoopTask {
        ReconnectFsm::Loop loop;
        bool cancelled = false;
    };

    Recorder log;
    ReconnectFsm fsm;
    std::deque<Outcome> script;  // a network failure once it runs out
    std::vector<int> attempts;   // the count at each opening made by a loop
    std::vector<int> waits;      // the count at each wait a loop really waited
    std::deque<std::shared_ptr<LoopTask>> queued;
    std::shared_ptr<LoopTask> reconnect_task;
    std::string answer;        // of the last connect
    int host_connect_at = -1;  // the host calls connect while the loop of this count waits
    int wait_fails_at = -1;    // the wait of the loop of this count fails
    bool in_loop = false;

    explicit Session(ReconnectState s = {}) : fsm(log, {"wss://b/ws", "/b.pem"}, s) {}

    int count() const { return fsm.state().reconnect_attempts; }

    Outcome next() {
        if (script.empty()) return down;
        const Outcome o = script.front();
        script.pop_front();
        return o;
    }

    // connect(): true when it connected.
    bool connect() {
        ReconnectFsm::Attempt at;
        Outcome o;
        for (;;) {
            switch (fsm.resume(at, o)) {
                case AttemptAction::open:
                    if (in_loop) attempts.push_back(count());
                    o = next();
                    break;
                case AttemptAction::build_bundle_context:
                case AttemptAction::open_with_bundle:
                    o = next();
                    break;
                case AttemptAction::start_reconnect:
                    start_reconnect();
                    o = {Event::done};
                    break;
                case AttemptAction::adopt:
                    answer = at.answer();
                    return true;
                case AttemptAction::fail:
                    answer = at.answer();
                    return false;
            }
        }
    }

    void start_reconnect() {
        if (reconnect_task) reconnect_task->cancelled = true;
        if (!fsm.start_reconnect()) return;
        reconnect_task = std::make_shared<LoopTask>();
        queued.push_back(reconnect_task);
    }

    void lost_connection() {
        if (fsm.reconnects_after_loss()) start_reconnect();
    }

    void disconnect(bool should_reconnect) {
        fsm.set_should_reconnect(should_reconnect);
        if (reconnect_task) reconnect_task->cancelled = true;
        reconnect_task = nullptr;
    }

    void run_loops() {
        while (!queued.empty()) {
            auto task = queued.front();
            queued.pop_front();
            if (!task->cancelled) run(*task);
        }
    }

    void run(LoopTask& t) {
        Outcome o;
        for (;;) {
            switch (fsm.resume(t.loop, o)) {
                case LoopAction::wait:
                    if (t.cancelled) {
                        o = {Event::cancelled};
                        break;
                    }
                    waits.push_back(count());
                    if (count() == host_connect_at) {
                        host_connect_at = -1;
                        log.text += host_connects;
                        connect();
                    }
                    if (count() == wait_fails_at) {
                        wait_fails_at = -1;
                        o = {Event::failed, "clock failed"};
                        break;
                    }
                    o = {t.cancelled ? Event::cancelled : Event::timer};
                    break;
                case LoopAction::connect:
                    in_loop = true;
                    o = connect() ? Outcome{Event::connected} : Outcome{Event::connect_failed, answer};
                    in_loop = false;
                    break;
                case LoopAction::stop:
                    return;
            }
        }
    }
};

TEST(ReconnectFsm, UnreachableBackEndMakes35AttemptsThenGivesUp) {
    Session s;
    EXPECT_FALSE(s.connect());
    EXPECT_EQ(s.answer, refused_answer);
    s.run_loops();
    std::vector<int> odd;
    std::string expected = cannot_connect;
    for (int i = 1; i <= 69; i += 2) {
        odd.push_back(i);
        expected += attempt(i) + cannot_connect + failed(i, refused_answer) + attempt(i + 1);
    }
    expected += give_up;
    EXPECT_EQ(s.attempts, odd);
    EXPECT_EQ(s.waits, odd);  // a replaced loop stops at its wait
    EXPECT_EQ(s.count(), 70);
    EXPECT_EQ(s.log.text, expected);

    // Spent: a further failed connect starts a loop that gives up at once, without an attempt.
    s.log.text.clear();
    s.attempts.clear();
    EXPECT_FALSE(s.connect());
    s.run_loops();
    EXPECT_EQ(s.log.text, cannot_connect + give_up);
    EXPECT_TRUE(s.attempts.empty());

    // A success resets the count; the next loss counts from 1 again.
    s.log.text.clear();
    s.script = {ok};
    EXPECT_TRUE(s.connect());
    EXPECT_EQ(s.answer, "Connected successfully");
    EXPECT_EQ(s.count(), 0);
    s.script = {ok};
    s.lost_connection();
    s.run_loops();
    EXPECT_EQ(s.log.text, connected + attempt(1) + connected + reconnected);
}

TEST(ReconnectFsm, Sequences) {
    struct Case {
        const char* name;
        ReconnectState start;
        bool host_connects;  // else a lost connection starts the loop
        std::deque<Outcome> script;
        std::string log;
        ReconnectState after;
        int wait_fails_at = -1;
    };
    const ReconnectState fresh{};
    const Case cases[] = {
        {"a loss, then success on the first attempt",
         fresh,
         false,
         {ok},  //
         attempt(1) + connected + reconnected,
         fresh},
        {"success after a network failure and a refusal with 500",
         fresh,
         false,
         {down, refused(500), ok},
         attempt(1) + cannot_connect + failed(1, refused_answer) + attempt(2) + attempt(3) +
             refused_line(500) + failed(3, "HTTP 500") + attempt(4) + attempt(5) + connected + reconnected,
         fresh},
        {"a refusal of the credentials ends the loop without giving up",
         fresh,
         false,
         {down, refused(401)},
         attempt(1) + cannot_connect + failed(1, refused_answer) + attempt(2) + attempt(3) +
             auth_failed(401) + failed(3, "Authentication failed with status 401"),
         {3, false, true, false}},
        {"403 refuses the credentials",
         fresh,
         false,
         {refused(403)},  //
         attempt(1) + auth_failed(403) + failed(1, "Authentication failed with status 403"),
         {1, false, true, false}},
        {"a host's 409 starts no loop",
         fresh,
         true,
         {refused(409)},  //
         auth_failed(409),
         {0, false, true, false}},
        {"a host's 404 reconnects",
         fresh,
         true,
         {refused(404), ok},
         refused_line(404) + attempt(1) + connected + reconnected,
         fresh},
        {"a count continued from earlier failures",
         {67, true, false, false},
         false,
         {},
         attempt(68) + cannot_connect + failed(68, refused_answer) + attempt(69) + attempt(70) +
             cannot_connect + failed(70, refused_answer) + give_up + give_up,
         {70, true, false, false}},
        {"a failed wait is logged and the loop goes on",
         fresh,
         false,
         {ok},
         attempt(1) + loop_error(1, "clock failed") + attempt(2) + connected + reconnected,
         fresh,
         1},
        {"nothing when reconnection is off",
         {5, false, false, false},
         true,
         {},  //
         cannot_connect,
         {5, false, false, false}},
        {"nothing after a refusal of the credentials",
         {5, true, true, false},
         false,
         {},  //
         "",
         {5, true, true, false}},
        {"a success clears a refusal of the credentials, not the switch",
         {5, false, true, true},
         true,
         {ok},
         connected_fallback,
         {0, false, false, true}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Session s(c.start);
        s.script = c.script;
        s.wait_fails_at = c.wait_fails_at;
        if (c.host_connects) {
            s.connect();
        } else {
            s.lost_connection();
        }
        s.run_loops();
        EXPECT_EQ(s.log.text, c.log);
        EXPECT_EQ(s.count(), c.after.reconnect_attempts);
        EXPECT_EQ(s.fsm.state().should_reconnect, c.after.should_reconnect);
        EXPECT_EQ(s.fsm.state().auth_failed, c.after.auth_failed);
        EXPECT_EQ(s.fsm.state().ssl_context_fallback_used, c.after.ssl_context_fallback_used);
    }
}

// The first TLS failure of the process is tried again at once on the CA bundle; the retry is spent
// once its context exists, whatever the retry meets, and only then.
TEST(ReconnectFsm, TlsRetryWithTheBundle) {
    const std::string unreadable = "[Errno 2] No such file or directory";
    struct Case {
        const char* name;
        std::deque<Outcome> script;  // the host's connect, then the loops'
        std::string log;
        std::string answer;  // of the host's connect
        bool fallback_used_after;
    };
    const Case cases[] = {
        {"the retry connects",
         {tls, built, ok},
         ssl_error + retry + connected_retry,
         "Connected successfully using CA bundle",
         true},
        {"the retry fails and reconnection starts; later successes log the fallback line",
         {tls, built, tls, ok},
         ssl_error + retry + retry_failed("certificate verify failed") + attempt(1) + connected_fallback +
             reconnected,
         ssl_answer,
         true},
        {"a refused retry is only a failure",
         {tls, built, refused(401), ok},
         ssl_error + retry + retry_failed("HTTP 401") + attempt(1) + connected_fallback + reconnected,
         ssl_answer,
         true},
        {"a later TLS failure is not retried",
         {tls, built, down, tls, ok},
         ssl_error + retry + retry_failed("Connection refused") + attempt(1) + ssl_error +
             failed(1, ssl_answer) + attempt(2) + attempt(3) + connected_fallback + reconnected,
         ssl_answer,
         true},
        {"a bundle that cannot be built leaves the retry unspent",
         {tls, {Event::failed, unreadable}, tls, built, ok},
         ssl_error + retry + retry_failed(unreadable) + attempt(1) + ssl_error + retry + connected_retry +
             reconnected,
         ssl_answer,
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Session s;
        s.script = c.script;
        s.connect();
        EXPECT_EQ(s.answer, c.answer);
        s.run_loops();
        EXPECT_EQ(s.log.text, c.log);
        EXPECT_EQ(s.fsm.state().ssl_context_fallback_used, c.fallback_used_after);
        EXPECT_FALSE(s.fsm.state().auth_failed);
    }
}

// Starting a loop replaces the running one wherever it is: a loop not yet run does nothing, a
// waiting one stops without its attempt, and the successor goes on from the count.
TEST(ReconnectFsm, ANewLoopReplacesTheRunningOne) {
    Session twice;
    EXPECT_FALSE(twice.connect());
    EXPECT_FALSE(twice.connect());
    twice.script = {down, ok};
    twice.run_loops();
    EXPECT_EQ(twice.log.text, cannot_connect + cannot_connect + attempt(1) + cannot_connect +
                                  failed(1, refused_answer) + attempt(2) + attempt(3) + connected +
                                  reconnected);

    Session waiting;
    waiting.lost_connection();
    waiting.host_connect_at = 1;
    waiting.script = {down, ok};
    waiting.run_loops();
    EXPECT_EQ(waiting.log.text,
              attempt(1) + host_connects + cannot_connect + attempt(2) + connected + reconnected);
    EXPECT_EQ(waiting.attempts, std::vector<int>{2});
}

TEST(ReconnectFsm, DisconnectCancelsTheLoopAndSetsTheSwitch) {
    Session s;
    s.lost_connection();
    s.disconnect(false);
    s.run_loops();
    EXPECT_TRUE(s.log.text.empty());
    // Off: neither a loss nor a failed connect reconnects, until the switch is on again.
    s.lost_connection();
    EXPECT_FALSE(s.connect());
    EXPECT_TRUE(s.queued.empty());
    s.disconnect(true);
    s.lost_connection();
    s.script = {ok};
    s.run_loops();
    EXPECT_EQ(s.log.text, cannot_connect + attempt(1) + connected + reconnected);
}

// A loop cancelled at either of its waits, the interval or its connect, ends there and logs
// nothing more; the count stays.
TEST(ReconnectFsm, ACancelledLoopEndsQuietly) {
    for (const bool in_connect : {false, true}) {
        SCOPED_TRACE(in_connect ? "in its connect" : "in its interval");
        Recorder log;
        ReconnectFsm fsm(log, {"wss://b/ws", "/b.pem"});
        ReconnectFsm::Loop loop;
        ASSERT_EQ(fsm.resume(loop, {Event::start}), LoopAction::wait);
        if (in_connect) {
            ASSERT_EQ(fsm.resume(loop, {Event::timer}), LoopAction::connect);
        }
        EXPECT_EQ(fsm.resume(loop, {Event::cancelled}), LoopAction::stop);
        EXPECT_EQ(fsm.resume(loop, {Event::timer}), LoopAction::stop);
        EXPECT_EQ(log.text, attempt(1));
        EXPECT_EQ(fsm.state().reconnect_attempts, 1);
    }
}

}  // namespace
