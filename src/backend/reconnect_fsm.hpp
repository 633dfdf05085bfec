#pragma once
// The back-end session's reconnection policy, without any I/O: what a connection attempt does
// after each of its steps (the one-time TLS retry on the CA bundle, a refusal of the credentials,
// starting reconnection), which reconnection loop is the running one, and what a loop does next
// within the budget. The session performs the actions and reports how each went; nothing here
// waits, so tests drive this same code without sockets or timers.
//
// Starting a loop replaces the running one, also when that loop is the caller (its own attempt
// failed). A replaced loop stops at its next wait: it still logs its failure, counts and logs the
// next number, and stops instead of waiting; its successor counts once more before its attempt.
// So each failed attempt of a loop advances the count by two, and only odd counts are attempts.
#include <cstdint>
#include <optional>

namespace ns {

inline constexpr int MAX_RECONNECT_ATTEMPTS = 70;

// The HTTP statuses of a refused opening handshake that mean the credentials were rejected.
bool is_auth_failed_status(int status);

// Counters and flags shared by the session and every reconnection loop.
struct ReconnectState {
    int reconnect_attempts = 0;
    bool should_reconnect = true;
    bool auth_failed = false;
    bool ssl_context_fallback_used = false;
};

class ReconnectFsm {
public:
    // How the action asked for went.
    enum class Event {
        start,           // first resume of an attempt or a loop
        done,            // performed (a line logged, a context built, a loop started)
        opened,          // the connection is open
        tls_failure,     // TLS failed: building a context, the handshake, the certificate
        refused,         // the opening handshake was declined with an HTTP status
        failed,          // any other failure
        timer,           // the reconnection interval has passed
        connected,       // the loop's connect succeeded
        connect_failed,  // the loop's connect answered with a failure
    };
    enum class Action {
        // A connection attempt.
        open,                    // build the session's TLS context, open the connection
        report_tls_failure,      // ERROR "SSL Error connecting to WebSocket server: {e}"
        build_bundle_context,    // log the retry line, build a context on the CA bundle
        open_with_bundle,        // open again with that context
        report_retry_failure,    // ERROR "Fallback connection also failed: {e}"
        report_auth_refused,     // ERROR "Authentication failed: {status}"
        report_refused,          // ERROR "Failed to connect to WebSocket server: {e}"
        report_failure,          // the same, then the failure's details
        log_connected,           // INFO "Connected to WebSocket server at {url}"
        log_connected_fallback,  // WARNING "... using fallback certificate bundle: {url}"
        log_connected_retry,     // INFO "Connected on retry with CA bundle {bundle}: {url}"
        start_reconnect,         // cancel the running loop's task, spawn what start_reconnect() gives
        succeed,                 // adopt the connection (reader, heartbeat); the attempt has ended
        fail,                    // the attempt has ended with its first failure
        // A reconnection loop.
        log_attempt,  // INFO "Attempting to reconnect... ({attempt()}/70)"
        wait,         // the reconnection interval
        connect,      // the session's connect with the stored token
        log_success,  // INFO "Reconnect successful"
        log_failed,   // WARNING "Reconnect attempt {attempt()} failed: {error}"
        log_error,    // ERROR "Reconnect attempt {attempt()} error: {e}"
        give_up,      // ERROR "Max reconnect attempts reached. Giving up."
        stop,         // the loop has ended
    };

    // One connection attempt (connect, under the session's lock).
    class Attempt {
        friend class ReconnectFsm;
        enum class Phase {
            start,
            opening,
            tls_reported,
            retry_building,
            retry_opening,
            reported,
            reconnecting,
            refused,
            connected,
            ended_ok,
            ended_failed,
        };
        Phase phase_ = Phase::start;
    };
    // One reconnection loop, as start_reconnect() handed it out.
    class Loop {
        friend class ReconnectFsm;
        enum class Phase { start, attempt_logged, waiting, connecting, reported, succeeded, ended };
        explicit Loop(std::uint64_t id) : id_(id) {}
        std::uint64_t id_;
        Phase phase_ = Phase::start;
    };

    explicit ReconnectFsm(ReconnectState s = {}) : s_(s) {}

    // The next action of an attempt; `status` goes with Event::refused.
    Action resume(Attempt& a, Event e, int status = 0);
    // The next action of a loop.
    Action resume(Loop& l, Event e);

    // _start_reconnect: the running loop, if any, is replaced (the session cancels its task); a new
    // loop when reconnection is enabled and the credentials were not refused.
    std::optional<Loop> start_reconnect();
    // disconnect: sets whether later failures reconnect; cancel_loop() when it cancels the loop.
    void set_should_reconnect(bool v) { s_.should_reconnect = v; }
    void cancel_loop() { running_ = 0; }
    // A lost connection, or one a call found closed, reconnects unless the credentials were refused.
    bool reconnects_after_loss() const { return !s_.auth_failed; }

    const ReconnectState& state() const { return s_; }
    int attempt() const { return s_.reconnect_attempts; }

private:
    Action connected(Attempt& a, Action line);
    Action next_round(Loop& l);
    bool replaced(const Loop& l) const { return l.id_ != running_; }

    ReconnectState s_;
    std::uint64_t running_ = 0;  // the loop started last, 0 once cancelled
    std::uint64_t last_id_ = 0;
};

}  // namespace ns
