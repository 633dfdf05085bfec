/*
 * Two small state machines decide what follows each step of a connection attempt and of a
 * reconnection loop. The caller passes an Attempt or a Loop with the event its last action led to,
 * and resume() moves the phase on and returns the next action to perform. Both work on the shared
 * ReconnectState, so an attempt that succeeds also restores the budget the loops draw on. Loops
 * are told apart by id: one whose id is no longer the running one stops at its next check.
 */
#include "backend/reconnect_fsm.hpp"

namespace ns {

bool is_auth_failed_status(int status) { return status == 401 || status == 403 || status == 409; }

// Success clears an earlier refusal and gives the loops their full budget again. should_reconnect
// keeps its value: only a refusal or set_should_reconnect() changes it.
ReconnectFsm::Action ReconnectFsm::connected(Attempt& a, Action line) {
    s_.auth_failed = false;
    s_.reconnect_attempts = 0;
    a.phase_ = Attempt::Phase::connected;
    return line;
}

ReconnectFsm::Action ReconnectFsm::resume(Attempt& a, Event e, int status) {
    using P = Attempt::Phase;
    switch (a.phase_) {
        case P::start:
            a.phase_ = P::opening;
            return Action::open;
        case P::opening:
            switch (e) {
                case Event::opened:
                    return connected(a, s_.ssl_context_fallback_used ? Action::log_connected_fallback
                                                                     : Action::log_connected);
                case Event::tls_failure:
                    a.phase_ = P::tls_reported;
                    return Action::report_tls_failure;
                case Event::refused:
                    // Only the first open is tested for rejected credentials. A 401 sets both
                    // flags, so start_reconnect() hands out no loop; a 503 is reported and goes on
                    // to reconnection.
                    if (is_auth_failed_status(status)) {
                        // Final for automatic reconnection; a loop that is running is left to end by itself.
                        s_.auth_failed = true;
                        s_.should_reconnect = false;
                        a.phase_ = P::refused;
                        return Action::report_auth_refused;
                    }
                    a.phase_ = P::reported;
                    return Action::report_refused;
                default:
                    a.phase_ = P::reported;
                    return Action::report_failure;
            }
        case P::tls_reported:
            // The flag is not cleared again, not even by a success, so every later TLS failure
            // skips the retry and goes straight to reconnection.
            if (s_.ssl_context_fallback_used) {
                a.phase_ = P::reconnecting;
                return Action::start_reconnect;
            }
            a.phase_ = P::retry_building;
            return Action::build_bundle_context;
        case P::retry_building:
            if (e == Event::done) {
                // Spent once its context exists, whatever the retry meets.
                s_.ssl_context_fallback_used = true;
                a.phase_ = P::retry_opening;
                return Action::open_with_bundle;
            }
            a.phase_ = P::reported;
            return Action::report_retry_failure;
        case P::retry_opening:
            if (e == Event::opened) return connected(a, Action::log_connected_retry);
            // A refusal of the retry, whatever its status, is only the retry's failure.
            a.phase_ = P::reported;
            return Action::report_retry_failure;
        case P::reported:
            a.phase_ = P::reconnecting;
            return Action::start_reconnect;
        case P::reconnecting:
        case P::refused:
        case P::ended_failed:
            a.phase_ = P::ended_failed;
            return Action::fail;
        case P::connected:
        case P::ended_ok:
            a.phase_ = P::ended_ok;
            return Action::succeed;
    }
    return Action::fail;
}

std::optional<ReconnectFsm::Loop> ReconnectFsm::start_reconnect() {
    // Cleared before the test, so the old loop counts as replaced even when no new one may start.
    // Ids begin at 1, so 0 matches no loop.
    running_ = 0;
    if (!s_.should_reconnect || s_.auth_failed) return std::nullopt;
    running_ = ++last_id_;
    return Loop(running_);
}

ReconnectFsm::Action ReconnectFsm::next_round(Loop& l) {
    // The count goes up before the attempt: at 69 one more round is granted and logged as 70, and
    // the next call finds 70 and gives up. A spent budget answers give_up even when a flag also
    // forbids going on.
    if (s_.should_reconnect && !s_.auth_failed && s_.reconnect_attempts < MAX_RECONNECT_ATTEMPTS) {
        ++s_.reconnect_attempts;
        l.phase_ = Loop::Phase::attempt_logged;
        return Action::log_attempt;
    }
    l.phase_ = Loop::Phase::ended;
    return s_.reconnect_attempts >= MAX_RECONNECT_ATTEMPTS ? Action::give_up : Action::stop;
}

ReconnectFsm::Action ReconnectFsm::resume(Loop& l, Event e) {
    using P = Loop::Phase;
    switch (l.phase_) {
        case P::start:
            if (replaced(l)) break;  // replaced before it ran: it does nothing
            return next_round(l);
        case P::attempt_logged:
            if (replaced(l)) break;  // stops at its wait
            l.phase_ = P::waiting;
            return Action::wait;
        case P::waiting:
            if (e == Event::failed) {
                l.phase_ = P::reported;
                return Action::log_error;
            }
            if (replaced(l)) break;
            l.phase_ = P::connecting;
            return Action::connect;
        case P::connecting:
            // Replacement is not tested here: a loop whose own connect started a successor must
            // still report how that connect went.
            if (e == Event::connected) {
                l.phase_ = P::succeeded;
                return Action::log_success;
            }
            l.phase_ = P::reported;
            return e == Event::connect_failed ? Action::log_failed : Action::log_error;
        case P::reported:
            return next_round(l);
        case P::succeeded:
        case P::ended:
            break;
    }
    l.phase_ = P::ended;
    return Action::stop;
}

}  // namespace ns
