#include "backend/reconnect_fsm.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

using namespace ns;

namespace {

using Action = ReconnectFsm::Action;
using Event = ReconnectFsm::Event;

// What one step of a connection attempt meets: the opening of a connection, or the building of
// the retry's context (`built`).
struct Outcome {
    Event event;
    int status = 0;
};
const Outcome ok{Event::opened}, built{Event::done}, tls{Event::tls_failure}, down{Event::failed};
Outcome refused(int status) { return {Event::refused, status}; }

// The session's shell around the machine, without sockets or timers: it performs each action by
// noting the line the session would log, and answers with the scripted outcomes. Loops run in the
// order they were started, as on the event loop, where a new loop runs once the running one stops
// or waits; only the machine decides whether a loop goes on.
struct Session {
    ReconnectFsm fsm;
    std::deque<Outcome> script;  // a network failure once it runs out
    std::vector<std::string> log;
    std::vector<int> attempts;  // the count at each opening made by a loop
    std::vector<int> waits;     // the count at each wait
    std::deque<ReconnectFsm::Loop> started;
    int host_connect_at = -1;  // the host calls connect while the loop of this count waits
    bool in_loop = false;

    explicit Session(ReconnectState s = {}) : fsm(s) {}

    Outcome next() {
        if (script.empty()) return down;
        const Outcome o = script.front();
        script.pop_front();
        return o;
    }

    // connect(): true when it connected.
    bool connect() {
        ReconnectFsm::Attempt at;
        Outcome o{Event::start};
        for (;;) {
            const Action a = fsm.resume(at, o.event, o.status);
            const int status = o.status;
            o = {Event::done};
            switch (a) {
                case Action::open:
                    if (in_loop) attempts.push_back(fsm.attempt());
                    o = next();
                    break;
                case Action::open_with_bundle: o = next(); break;
                case Action::build_bundle_context:
                    log.push_back("retry with bundle");
                    o = next();
                    break;
                case Action::report_tls_failure: log.push_back("SSL error"); break;
                case Action::report_retry_failure: log.push_back("retry failed"); break;
                case Action::report_auth_refused:
                    log.push_back("auth failed " + std::to_string(status));
                    break;
                case Action::report_refused: log.push_back("refused " + std::to_string(status)); break;
                case Action::report_failure: log.push_back("cannot connect"); break;
                case Action::log_connected: log.push_back("connected"); break;
                case Action::log_connected_fallback: log.push_back("connected (fallback bundle)"); break;
                case Action::log_connected_retry: log.push_back("connected on retry"); break;
                case Action::start_reconnect:
                    if (auto loop = fsm.start_reconnect()) started.push_back(*loop);
                    break;
                case Action::succeed: return true;
                case Action::fail: return false;
                default: ADD_FAILURE() << "a loop's action in an attempt"; return false;
            }
        }
    }

    void lost_connection() {
        if (!fsm.reconnects_after_loss()) return;
        if (auto loop = fsm.start_reconnect()) started.push_back(*loop);
    }

    void run_loops() {
        while (!started.empty()) {
            ReconnectFsm::Loop loop = started.front();
            started.pop_front();
            run(loop);
        }
    }

    void run(ReconnectFsm::Loop& loop) {
        Event e = Event::start;
        for (;;) {
            const Action a = fsm.resume(loop, e);
            const std::string n = std::to_string(fsm.attempt());
            e = Event::done;
            switch (a) {
                case Action::log_attempt: log.push_back("attempt " + n); break;
                case Action::wait:
                    waits.push_back(fsm.attempt());
                    if (fsm.attempt() == host_connect_at) {
                        host_connect_at = -1;
                        log.push_back("host connects");
                        connect();
                    }
                    e = Event::timer;
                    break;
                case Action::connect:
                    in_loop = true;
                    e = connect() ? Event::connected : Event::connect_failed;
                    in_loop = false;
                    break;
                case Action::log_success: log.push_back("reconnected"); break;
                case Action::log_failed: log.push_back("failed " + n); break;
                case Action::log_error: log.push_back("error " + n); break;
                case Action::give_up: log.push_back("give up"); break;
                case Action::stop: return;
                default: ADD_FAILURE() << "an attempt's action in a loop"; return;
            }
        }
    }
};

std::string joined(const std::vector<std::string>& v, std::size_t from = 0, std::size_t to = SIZE_MAX) {
    std::string out;
    for (std::size_t i = from; i < std::min(to, v.size()); ++i) out += (out.empty() ? "" : ", ") + v[i];
    return out;
}

TEST(ReconnectFsm, UnreachableBackEndMakes35AttemptsThenGivesUp) {
    Session s;
    EXPECT_FALSE(s.connect());
    s.run_loops();
    std::vector<int> odd;
    for (int i = 1; i <= 69; i += 2) odd.push_back(i);
    EXPECT_EQ(s.attempts, odd);
    EXPECT_EQ(s.waits, odd);  // a replaced loop stops instead of waiting
    EXPECT_EQ(s.fsm.attempt(), 70);
    EXPECT_EQ(joined(s.log, 0, 8),
              "cannot connect, attempt 1, cannot connect, failed 1, attempt 2, attempt 3, cannot connect, "
              "failed 3");
    EXPECT_EQ(joined(s.log, s.log.size() - 5), "attempt 69, cannot connect, failed 69, attempt 70, give up");

    // Spent: a further failed connect starts a loop that gives up at once, without an attempt.
    s.log.clear();
    s.attempts.clear();
    EXPECT_FALSE(s.connect());
    s.run_loops();
    EXPECT_EQ(joined(s.log), "cannot connect, give up");
    EXPECT_TRUE(s.attempts.empty());

    // A success resets the count; the next loss counts from 1 again.
    s.log.clear();
    s.script = {ok};
    EXPECT_TRUE(s.connect());
    EXPECT_EQ(s.fsm.attempt(), 0);
    s.script = {ok};
    s.lost_connection();
    s.run_loops();
    EXPECT_EQ(joined(s.log), "connected, attempt 1, connected, reconnected");
}

TEST(ReconnectFsm, Sequences) {
    struct Case {
        const char* name;
        ReconnectState start;
        bool host_connects;  // else a lost connection starts the loop
        std::deque<Outcome> script;
        std::string log;
        ReconnectState after;
    };
    const ReconnectState fresh{};
    const Case cases[] = {
        {"a loss, then success on the first attempt", fresh, false, {ok},  //
         "attempt 1, connected, reconnected", fresh},
        {"success after a network failure and a refusal with 500", fresh, false, {down, refused(500), ok},
         "attempt 1, cannot connect, failed 1, attempt 2, attempt 3, refused 500, failed 3, attempt 4, "
         "attempt 5, connected, reconnected",
         fresh},
        {"a refusal of the credentials ends the loop without giving up", fresh, false, {down, refused(401)},
         "attempt 1, cannot connect, failed 1, attempt 2, attempt 3, auth failed 401, failed 3",
         {3, false, true, false}},
        {"403 refuses the credentials", fresh, false, {refused(403)},  //
         "attempt 1, auth failed 403, failed 1", {1, false, true, false}},
        {"a host's 409 starts no loop", fresh, true, {refused(409)},  //
         "auth failed 409", {0, false, true, false}},
        {"a host's 404 reconnects", fresh, true, {refused(404), ok},
         "refused 404, attempt 1, connected, reconnected", fresh},
        {"a count continued from earlier failures", {67, true, false, false}, false, {},
         "attempt 68, cannot connect, failed 68, attempt 69, attempt 70, cannot connect, failed 70, give up, "
         "give up",
         {70, true, false, false}},
        {"nothing when reconnection is off", {5, false, false, false}, true, {},  //
         "cannot connect", {5, false, false, false}},
        {"nothing after a refusal of the credentials", {5, true, true, false}, false, {},  //
         "", {5, true, true, false}},
        {"a success clears a refusal of the credentials, not the switch", {5, false, true, true}, true, {ok},
         "connected (fallback bundle)", {0, false, false, true}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Session s(c.start);
        s.script = c.script;
        if (c.host_connects) {
            s.connect();
        } else {
            s.lost_connection();
        }
        s.run_loops();
        EXPECT_EQ(joined(s.log), c.log);
        EXPECT_EQ(s.fsm.attempt(), c.after.reconnect_attempts);
        EXPECT_EQ(s.fsm.state().should_reconnect, c.after.should_reconnect);
        EXPECT_EQ(s.fsm.state().auth_failed, c.after.auth_failed);
        EXPECT_EQ(s.fsm.state().ssl_context_fallback_used, c.after.ssl_context_fallback_used);
    }
}

// The first TLS failure of the process is tried again at once on the CA bundle; the retry is spent
// once its context exists, whatever the retry meets, and only then.
TEST(ReconnectFsm, TlsRetryWithTheBundle) {
    struct Case {
        const char* name;
        std::deque<Outcome> script;  // the host's connect, then the loops'
        std::string log;
        bool fallback_used_after;
    };
    const Case cases[] = {
        {"the retry connects", {tls, built, ok}, "SSL error, retry with bundle, connected on retry", true},
        {"the retry fails and reconnection starts; later successes log the fallback line",
         {tls, built, tls, ok},
         "SSL error, retry with bundle, retry failed, attempt 1, connected (fallback bundle), reconnected",
         true},
        {"a refused retry is only a failure", {tls, built, refused(401), ok},
         "SSL error, retry with bundle, retry failed, attempt 1, connected (fallback bundle), reconnected",
         true},
        {"a later TLS failure is not retried", {tls, built, down, tls, ok},
         "SSL error, retry with bundle, retry failed, attempt 1, SSL error, failed 1, attempt 2, attempt 3, "
         "connected (fallback bundle), reconnected",
         true},
        {"a bundle that cannot be built leaves the retry unspent", {tls, down, tls, built, ok},
         "SSL error, retry with bundle, retry failed, attempt 1, SSL error, retry with bundle, "
         "connected on retry, reconnected",
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Session s;
        s.script = c.script;
        s.connect();
        s.run_loops();
        EXPECT_EQ(joined(s.log), c.log);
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
    EXPECT_EQ(joined(twice.log),
              "cannot connect, cannot connect, attempt 1, cannot connect, failed 1, attempt 2, attempt 3, "
              "connected, reconnected");

    Session waiting;
    waiting.lost_connection();
    waiting.host_connect_at = 1;
    waiting.script = {down, ok};
    waiting.run_loops();
    EXPECT_EQ(joined(waiting.log),
              "attempt 1, host connects, cannot connect, attempt 2, connected, reconnected");
    EXPECT_EQ(waiting.attempts, std::vector<int>{2});
}

TEST(ReconnectFsm, DisconnectCancelsTheLoopAndSetsTheSwitch) {
    Session s;
    s.lost_connection();
    s.fsm.set_should_reconnect(false);
    s.fsm.cancel_loop();
    s.run_loops();
    EXPECT_TRUE(s.log.empty());
    // Off: neither a loss nor a failed connect reconnects, until the switch is on again.
    s.lost_connection();
    EXPECT_FALSE(s.connect());
    EXPECT_TRUE(s.started.empty());
    s.fsm.set_should_reconnect(true);
    s.lost_connection();
    s.script = {ok};
    s.run_loops();
    EXPECT_EQ(joined(s.log), "cannot connect, attempt 1, connected, reconnected");
}

}  // namespace
