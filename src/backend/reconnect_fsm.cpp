#include "backend/reconnect_fsm.hpp"

namespace ns {

bool is_auth_failed_status(int status) { return status == 401 || status == 403 || status == 409; }

ReconnectFsm::Attempt::Action ReconnectFsm::connected(Attempt& a, std::string message) {
    s_.auth_failed = false;
    s_.reconnect_attempts = 0;
    a.phase_ = Attempt::Phase::connected;
    a.answer_ = std::move(message);
    return Attempt::Action::adopt;
}

ReconnectFsm::Attempt::Action ReconnectFsm::reconnect(Attempt& a) {
    a.phase_ = Attempt::Phase::reconnecting;
    return Attempt::Action::start_reconnect;
}

// The first opening: connected, or how it failed.
ReconnectFsm::Attempt::Action ReconnectFsm::after_open(Attempt& a, const Outcome& o) {
    using P = Attempt::Phase;
    using A = Attempt::Action;
    switch (o.event) {
        case Event::opened:
            if (s_.ssl_context_fallback_used) {
                log_.warning("Connected to WebSocket server using fallback certificate bundle: " +
                             endpoint_.url);
            } else {
                log_.info("Connected to WebSocket server at " + endpoint_.url);
            }
            return connected(a, "Connected successfully");
        case Event::tls_failure:
            log_.error("SSL Error connecting to WebSocket server: " + o.text);
            a.answer_ = "SSL Error: " + o.text;
            if (s_.ssl_context_fallback_used) return reconnect(a);
            log_.info("Retrying WebSocket connection with CA bundle " + endpoint_.ca_bundle);
            a.phase_ = P::retry_building;
            return A::build_bundle_context;
        case Event::refused:
            if (is_auth_failed_status(o.status)) {
                // Final for automatic reconnection; a loop that is running is left to end by itself.
                s_.auth_failed = true;
                s_.should_reconnect = false;
                log_.error("Authentication failed: " + std::to_string(o.status));
                a.answer_ = "Authentication failed with status " + std::to_string(o.status);
                a.phase_ = P::failed;
                return A::fail;
            }
            log_.error("Failed to connect to WebSocket server: " + o.text);
            a.answer_ = o.text;
            return reconnect(a);
        default:
            log_.error("Failed to connect to WebSocket server: " + o.text);
            log_.error("Connection error details:", o.text);
            a.answer_ = o.text;
            return reconnect(a);
    }
}

ReconnectFsm::Attempt::Action ReconnectFsm::resume(Attempt& a, const Outcome& o) {
    using P = Attempt::Phase;
    using A = Attempt::Action;
    switch (a.phase_) {
        case P::start:
            a.phase_ = P::opening;
            return A::open;
        case P::opening:
            return after_open(a, o);
        case P::retry_building:
            if (o.event == Event::done) {
                // Spent once its context exists, whatever the retry meets.
                s_.ssl_context_fallback_used = true;
                a.phase_ = P::retry_opening;
                return A::open_with_bundle;
            }
            log_.error("Fallback connection also failed: " + o.text);
            return reconnect(a);
        case P::retry_opening:
            if (o.event == Event::opened) {
                log_.info("Connected on retry with CA bundle " + endpoint_.ca_bundle + ": " + endpoint_.url);
                return connected(a, "Connected successfully using CA bundle");
            }
            // A refusal of the retry, whatever its status, is only the retry's failure.
            log_.error("Fallback connection also failed: " + o.text);
            return reconnect(a);
        case P::reconnecting:
        case P::failed:
            a.phase_ = P::failed;
            return A::fail;
        case P::connected:
            return A::adopt;
    }
    return A::fail;
}

std::string ReconnectFsm::numbered(const char* what, const std::string& e) const {
    return "Reconnect attempt " + std::to_string(s_.reconnect_attempts) + what + e;
}

ReconnectFsm::Loop::Action ReconnectFsm::next_round(Loop& l) {
    if (s_.should_reconnect && !s_.auth_failed && s_.reconnect_attempts < MAX_RECONNECT_ATTEMPTS) {
        ++s_.reconnect_attempts;
        log_.info("Attempting to reconnect... (" + std::to_string(s_.reconnect_attempts) + "/" +
                  std::to_string(MAX_RECONNECT_ATTEMPTS) + ")");
        l.phase_ = Loop::Phase::waiting;
        return Loop::Action::wait;
    }
    if (s_.reconnect_attempts >= MAX_RECONNECT_ATTEMPTS)
        log_.error("Max reconnect attempts reached. Giving up.");
    l.phase_ = Loop::Phase::ended;
    return Loop::Action::stop;
}

ReconnectFsm::Loop::Action ReconnectFsm::resume(Loop& l, const Outcome& o) {
    using P = Loop::Phase;
    if (o.event == Event::cancelled) l.phase_ = P::ended;  // at a wait: nothing more is logged
    switch (l.phase_) {
        case P::start:
            return next_round(l);
        case P::waiting:
            if (o.event == Event::timer) {
                l.phase_ = P::connecting;
                return Loop::Action::connect;
            }
            log_.error(numbered(" error: ", o.text));
            return next_round(l);
        case P::connecting:
            switch (o.event) {
                case Event::connected:
                    log_.info("Reconnect successful");
                    l.phase_ = P::ended;
                    return Loop::Action::stop;
                case Event::connect_failed:
                    log_.warning(numbered(" failed: ", o.text));
                    break;
                default:
                    log_.error(numbered(" error: ", o.text));
                    break;
            }
            return next_round(l);
        case P::ended:
            break;
    }
    return Loop::Action::stop;
}

}  // namespace ns
