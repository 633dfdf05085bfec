#include "backend/reconnect_fsm.hpp"

namespace ns {

bool is_auth_failed_status(int status) { return status == 401 || status == 403 || status == 409; }

ConnectDecision on_connect_outcome(ReconnectState& s, ConnectOutcome outcome, int status) {
    switch (outcome) {
        case ConnectOutcome::connected:
            s.auth_failed = false;
            s.reconnect_attempts = 0;
            return {};
        case ConnectOutcome::tls_failure:
            return {!s.ssl_context_fallback_used, true};
        case ConnectOutcome::refused:
            if (is_auth_failed_status(status)) {
                s.auth_failed = true;
                s.should_reconnect = false;
                return {};
            }
            return {false, true};
        case ConnectOutcome::failed:
            return {false, true};
    }
    return {};
}

bool reconnect_after_close(const ReconnectState& s, CloseKind kind) {
    return kind == CloseKind::unclean && !s.auth_failed;
}

bool may_start_reconnect(const ReconnectState& s) { return s.should_reconnect && !s.auth_failed; }

ReconnectFsm::Action ReconnectFsm::next_round() {
    if (s_.should_reconnect && !s_.auth_failed && s_.reconnect_attempts < MAX_RECONNECT_ATTEMPTS) {
        ++s_.reconnect_attempts;
        phase_ = Phase::attempt_logged;
        return Action::log_attempt;
    }
    const bool exhausted = s_.reconnect_attempts >= MAX_RECONNECT_ATTEMPTS;
    phase_ = Phase::ended;
    return exhausted ? Action::give_up : Action::stop;
}

ReconnectFsm::Action ReconnectFsm::resume(Event e) {
    switch (phase_) {
        case Phase::idle:
            return next_round();
        case Phase::attempt_logged:
            phase_ = Phase::waiting;
            return Action::wait;
        case Phase::waiting:
            if (e == Event::failed) {
                phase_ = Phase::reported;
                return Action::log_error;
            }
            phase_ = Phase::connecting;
            return Action::connect;
        case Phase::connecting:
            phase_ = Phase::reported;
            if (e == Event::connected) {
                phase_ = Phase::ended;
                return Action::log_success;
            }
            return e == Event::failed ? Action::log_error : Action::log_failed;
        case Phase::reported:
            return next_round();
        case Phase::ended:
            return Action::stop;
    }
    return Action::stop;
}

const char* to_string(ReconnectFsm::Action a) {
    using A = ReconnectFsm::Action;
    switch (a) {
        case A::log_attempt: return "attempt";
        case A::wait: return "wait";
        case A::connect: return "connect";
        case A::log_success: return "success";
        case A::log_failed: return "failed";
        case A::log_error: return "error";
        case A::give_up: return "give_up";
        case A::stop: return "stop";
    }
    return "?";
}

}  // namespace ns
