#include "backend/reconnect_fsm.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

using namespace ns;

namespace {

// Plays the session around the state machine without sockets: a failed attempt of a loop starts
// its successor and cancels the loop itself, which runs on to its next wait and stops there, as
// the real loop does on the event loop.
struct Outcome {
    ConnectOutcome kind;
    int status = 0;
};

struct Session {
    ReconnectState s;
    std::deque<Outcome> outcomes;  // what each connect attempt meets; failed once they run out
    std::vector<std::string> trace;
    std::vector<int> attempts_connected;  // the counter at each real attempt
    int pending_loops = 0;

    void start_reconnect() {
        if (may_start_reconnect(s)) ++pending_loops;
    }

    void run() {
        while (pending_loops > 0) {
            --pending_loops;
            run_loop();
        }
    }

    void run_loop() {
        using A = ReconnectFsm::Action;
        using E = ReconnectFsm::Event;
        ReconnectFsm fsm(s);
        bool cancelled = false;
        A a = fsm.resume(E::start);
        for (;;) {
            switch (a) {
                case A::log_attempt:
                    trace.push_back("attempt " + std::to_string(fsm.attempt()));
                    a = fsm.resume(E::logged);
                    break;
                case A::wait:
                    if (cancelled) return;
                    a = fsm.resume(E::timer);
                    break;
                case A::connect: {
                    attempts_connected.push_back(fsm.attempt());
                    Outcome o = outcomes.empty() ? Outcome{ConnectOutcome::failed} : outcomes.front();
                    if (!outcomes.empty()) outcomes.pop_front();
                    const ConnectDecision d = on_connect_outcome(s, o.kind, o.status);
                    if (d.start_reconnect) {
                        cancelled = true;  // _start_reconnect cancels the running loop
                        start_reconnect();
                    }
                    a = fsm.resume(o.kind == ConnectOutcome::connected ? E::connected : E::connect_failed);
                    break;
                }
                case A::log_success: trace.push_back("success"); a = fsm.resume(E::logged); break;
                case A::log_failed: trace.push_back("failed " + std::to_string(fsm.attempt())); a = fsm.resume(E::logged); break;
                case A::log_error: trace.push_back("error"); a = fsm.resume(E::logged); break;
                case A::give_up: trace.push_back("give up"); a = fsm.resume(E::logged); break;
                case A::stop: return;
            }
        }
    }
};

std::string joined(const std::vector<std::string>& v) {
    std::string out;
    for (const auto& s : v) out += (out.empty() ? "" : ", ") + s;
    return out;
}

TEST(ReconnectFsm, UnreachableBackEndMakes35AttemptsThenGivesUp) {
    Session sim;
    sim.start_reconnect();
    sim.run();
    std::vector<int> odd;
    for (int i = 1; i <= 69; i += 2) odd.push_back(i);
    EXPECT_EQ(sim.attempts_connected, odd);
    EXPECT_EQ(sim.s.reconnect_attempts, 70);
    ASSERT_GE(sim.trace.size(), 6u);
    const std::vector<std::string> head(sim.trace.begin(), sim.trace.begin() + 5);
    EXPECT_EQ(joined(head), "attempt 1, failed 1, attempt 2, attempt 3, failed 3");
    const std::vector<std::string> tail(sim.trace.end() - 4, sim.trace.end());
    EXPECT_EQ(joined(tail), "attempt 69, failed 69, attempt 70, give up");

    // Spent: a newly started loop gives up at once, without an attempt.
    sim.trace.clear();
    sim.attempts_connected.clear();
    sim.start_reconnect();
    sim.run();
    EXPECT_EQ(joined(sim.trace), "give up");
    EXPECT_TRUE(sim.attempts_connected.empty());
}

TEST(ReconnectFsm, Sequences) {
    struct Case {
        const char* name;
        ReconnectState start;
        std::deque<Outcome> outcomes;
        std::string trace;
        int attempts_after;
        bool should_reconnect_after;
        bool auth_failed_after;
    };
    const ReconnectState fresh{};
    const Case cases[] = {
        {"success on the first attempt resets the counter", fresh, {{ConnectOutcome::connected}},
         "attempt 1, success", 0, true, false},
        {"success after two failures", fresh,
         {{ConnectOutcome::failed}, {ConnectOutcome::refused, 500}, {ConnectOutcome::connected}},
         "attempt 1, failed 1, attempt 2, attempt 3, failed 3, attempt 4, attempt 5, success", 0, true, false},
        {"a refusal of the credentials ends the loop without giving up", fresh,
         {{ConnectOutcome::failed}, {ConnectOutcome::refused, 401}},
         "attempt 1, failed 1, attempt 2, attempt 3, failed 3", 3, false, true},
        {"403 and 409 are refusals of the credentials too", fresh, {{ConnectOutcome::refused, 409}},
         "attempt 1, failed 1", 1, false, true},
        {"a TLS failure reconnects", fresh, {{ConnectOutcome::tls_failure}, {ConnectOutcome::connected}},
         "attempt 1, failed 1, attempt 2, attempt 3, success", 0, true, false},
        {"a count continued from a host's failed connect", ReconnectState{67, true, false, false},
         {}, "attempt 68, failed 68, attempt 69, attempt 70, failed 70, give up, give up", 70, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Session sim;
        sim.s = c.start;
        sim.outcomes = c.outcomes;
        sim.start_reconnect();
        sim.run();
        EXPECT_EQ(joined(sim.trace), c.trace);
        EXPECT_EQ(sim.s.reconnect_attempts, c.attempts_after);
        EXPECT_EQ(sim.s.should_reconnect, c.should_reconnect_after);
        EXPECT_EQ(sim.s.auth_failed, c.auth_failed_after);
    }
}

TEST(ReconnectFsm, NoLoopStartsWhenReconnectionIsOff) {
    for (const ReconnectState st : {ReconnectState{0, false, false, false}, ReconnectState{0, true, true, false}}) {
        Session sim;
        sim.s = st;
        sim.start_reconnect();
        sim.run();
        EXPECT_TRUE(sim.trace.empty());
    }
}

TEST(ReconnectFsm, ConnectDecisions) {
    struct Case {
        const char* name;
        ReconnectState before;
        ConnectOutcome outcome;
        int status;
        bool tls_retry, start_reconnect;
    };
    const Case cases[] = {
        {"first TLS failure is retried", {}, ConnectOutcome::tls_failure, 0, true, true},
        {"later TLS failures are not", {0, true, false, true}, ConnectOutcome::tls_failure, 0, false, true},
        {"401", {}, ConnectOutcome::refused, 401, false, false},
        {"403", {}, ConnectOutcome::refused, 403, false, false},
        {"409", {}, ConnectOutcome::refused, 409, false, false},
        {"500", {}, ConnectOutcome::refused, 500, false, true},
        {"404", {}, ConnectOutcome::refused, 404, false, true},
        {"network", {}, ConnectOutcome::failed, 0, false, true},
        {"connected", {12, false, true, true}, ConnectOutcome::connected, 0, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ReconnectState s = c.before;
        const ConnectDecision d = on_connect_outcome(s, c.outcome, c.status);
        EXPECT_EQ(d.tls_retry, c.tls_retry);
        EXPECT_EQ(d.start_reconnect, c.start_reconnect);
        if (c.outcome == ConnectOutcome::connected) {
            EXPECT_EQ(s.reconnect_attempts, 0);
            EXPECT_FALSE(s.auth_failed);
            EXPECT_FALSE(s.should_reconnect);  // only "disconnectWebsocket" with true turns it back on
        }
    }
}

TEST(ReconnectFsm, CloseKinds) {
    ReconnectState s;
    EXPECT_FALSE(reconnect_after_close(s, CloseKind::clean));
    EXPECT_TRUE(reconnect_after_close(s, CloseKind::unclean));
    s.auth_failed = true;
    EXPECT_FALSE(reconnect_after_close(s, CloseKind::unclean));
}

}  // namespace
