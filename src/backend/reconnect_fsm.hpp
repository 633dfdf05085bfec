#pragma once
// The back-end session's reconnection policy, without any I/O: what a connection attempt does
// after each of its steps (the one-time TLS retry on the CA bundle, a refusal of the credentials,
// starting reconnection), what a reconnection loop does next within the budget, and every line
// both of them log. The session performs the I/O asked for and reports how it went; nothing here
// waits, so tests drive this same code without sockets or timers and read the lines back.
//
// A loop ends when it is cancelled, and the session cancels the running loop whenever it starts
// another, also from that loop's own failed attempt. Cancellation takes effect at the next wait:
// a loop that replaced itself still logs its failure, counts and logs the next number, and stops
// at its wait; its successor counts once more before its attempt. So each failed attempt of a
// loop advances the count by two, and only odd counts are attempts.
#include <string>
#include <string_view>

#include "core/logger.hpp"

namespace ns {

inline constexpr int MAX_RECONNECT_ATTEMPTS = 70;

// The HTTP statuses of a refused opening handshake that mean the credentials were rejected.
bool is_auth_failed_status(int status);

// Where the policy's lines go, in the order it writes them.
class ReconnectLog {
public:
    virtual ~ReconnectLog() = default;
    virtual void info(std::string_view line) = 0;
    virtual void warning(std::string_view line) = 0;
    virtual void error(std::string_view line) = 0;
    // A line followed by the failure's details.
    virtual void error(std::string_view line, std::string_view details) = 0;
};

// The lines as records of a logger.
class LoggerLog final : public ReconnectLog {
public:
    explicit LoggerLog(const Logger& log) : log_(log) {}
    void info(std::string_view line) override { log_.info(line); }
    void warning(std::string_view line) override { log_.warning(line); }
    void error(std::string_view line) override { log_.error(line); }
    void error(std::string_view line, std::string_view details) override { log_.error(line, details); }

private:
    const Logger& log_;
};

// Counters and flags shared by the session and every reconnection loop.
struct ReconnectState {
    int reconnect_attempts = 0;
    bool should_reconnect = true;
    bool auth_failed = false;
    bool ssl_context_fallback_used = false;
};

class ReconnectFsm {
public:
    // How the I/O asked for went.
    enum class Event {
        start,           // first resume of an attempt or a loop
        done,            // performed (a context built, reconnection started)
        opened,          // the connection is open
        tls_failure,     // TLS failed: building a context, the handshake, the certificate
        refused,         // the opening handshake was declined with an HTTP status
        failed,          // any other failure
        timer,           // the reconnection interval has passed
        connected,       // the loop's connect succeeded
        connect_failed,  // the loop's connect answered with a failure
        cancelled,       // the loop's task was cancelled while it waited
    };
    struct Outcome {
        Outcome(Event e = Event::start, std::string t = {}, int s = 0)
            : event(e), text(std::move(t)), status(s) {}
        Event event;
        std::string text;  // a failure's text; for connect_failed, the answer's "error"
        int status;        // with refused
    };

    // One connection attempt (connect, under the session's lock). A cancelled attempt is the
    // caller's to end: the machine keeps nothing of it.
    class Attempt {
    public:
        enum class Action {
            open,                  // build the session's TLS context, open the connection
            build_bundle_context,  // a context on the CA bundle, for the retry
            open_with_bundle,      // open again with that context
            start_reconnect,       // the session's start_reconnect()
            adopt,                 // take the connection (reader, heartbeat); answer success
            fail,                  // answer failure
        };
        // The success's "message" or the failure's "error", once adopt or fail is asked for.
        const std::string& answer() const { return answer_; }

    private:
        friend class ReconnectFsm;
        enum class Phase { start, opening, retry_building, retry_opening, reconnecting, connected, failed };
        Phase phase_ = Phase::start;
        std::string answer_;
    };

    // One reconnection loop.
    class Loop {
    public:
        enum class Action {
            wait,     // the reconnection interval
            connect,  // the session's connect with the stored token
            stop,     // the loop has ended
        };

    private:
        friend class ReconnectFsm;
        enum class Phase { start, waiting, connecting, ended };
        Phase phase_ = Phase::start;
    };

    // What the lines name.
    struct Endpoint {
        std::string url;
        std::string ca_bundle;
    };

    ReconnectFsm(ReconnectLog& log, Endpoint endpoint, ReconnectState s = {})
        : log_(log), endpoint_(std::move(endpoint)), s_(s) {}

    Attempt::Action resume(Attempt& a, const Outcome& o);
    Loop::Action resume(Loop& l, const Outcome& o);

    // _start_reconnect, after the session has cancelled the running loop: whether a new one starts.
    bool start_reconnect() const { return s_.should_reconnect && !s_.auth_failed; }
    // disconnect: whether later failures reconnect.
    void set_should_reconnect(bool v) { s_.should_reconnect = v; }
    // A lost connection, or one a call found closed, reconnects unless the credentials were refused.
    bool reconnects_after_loss() const { return !s_.auth_failed; }

    const ReconnectState& state() const { return s_; }

private:
    Attempt::Action after_open(Attempt& a, const Outcome& o);
    Attempt::Action connected(Attempt& a, std::string message);
    Attempt::Action reconnect(Attempt& a);
    Loop::Action next_round(Loop& l);
    std::string numbered(const char* what, const std::string& e) const;

    ReconnectLog& log_;
    Endpoint endpoint_;
    ReconnectState s_;
};

}  // namespace ns
