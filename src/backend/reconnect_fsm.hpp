#pragma once
// The back-end session's reconnection rules without any I/O. The manager's loop is a thin shell:
// it feeds the outcome of each action back into resume() and performs the next action.
//
// A loop that the session cancels (a failed attempt of its own starts a successor) keeps running
// to its next wait and stops there; the shell gets that for free because only `wait` suspends.
#include <string>

namespace ns {

inline constexpr int MAX_RECONNECT_ATTEMPTS = 70;

// Counters and flags shared by the session and every reconnection loop.
struct ReconnectState {
    int reconnect_attempts = 0;
    bool should_reconnect = true;
    bool auth_failed = false;
    bool ssl_context_fallback_used = false;
};

// The HTTP statuses of a refused opening handshake that mean the credentials were rejected.
bool is_auth_failed_status(int status);

// How a connection attempt ended, and what the session does about it.
enum class ConnectOutcome { connected, tls_failure, refused, failed };
struct ConnectDecision {
    bool tls_retry = false;        // try once more at once with a fresh context on the CA bundle
    bool start_reconnect = false;  // call _start_reconnect
};
// Applies the outcome to the flags (a refusal with `status`, a success) and says what comes next.
ConnectDecision on_connect_outcome(ReconnectState& s, ConnectOutcome outcome, int status = 0);

// The reader saw its connection end: a clean close changes nothing; a lost one starts reconnection
// unless the credentials were refused.
enum class CloseKind { clean, unclean };
bool reconnect_after_close(const ReconnectState& s, CloseKind kind);

// _start_reconnect: a new loop replaces the old one only when reconnection is enabled.
bool may_start_reconnect(const ReconnectState& s);

// One reconnection loop.
class ReconnectFsm {
public:
    enum class Event { start, timer, connected, connect_failed, failed, logged };
    enum class Action { log_attempt, wait, connect, log_success, log_failed, log_error, give_up, stop };

    explicit ReconnectFsm(ReconnectState& s) : s_(s) {}
    Action resume(Event e);
    int attempt() const { return s_.reconnect_attempts; }

private:
    Action next_round();

    enum class Phase { idle, attempt_logged, waiting, connecting, reported, ended };
    ReconnectState& s_;
    Phase phase_ = Phase::idle;
};

const char* to_string(ReconnectFsm::Action a);

}  // namespace ns
