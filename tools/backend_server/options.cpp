/*
 * Turns the command line into an Options value in one pass from left to right. Parsing starts from
 * the defaults in the struct and each recognised option overwrites its field, so a repeated option
 * keeps its last value. Options that take a value fetch it through a small lambda that also moves
 * the loop forward. Rules that span two options are checked after the loop, when their order no
 * longer matters.
 */
#include "options.hpp"

#include <cstdlib>
#include <iostream>
#include <stdexcept>

namespace backend_server {

// Printed verbatim for --help. The defaults in parentheses are typed by hand, so a changed default
// in Options needs the same change here.
const char* const kUsage = R"(usage: backend_server [options]
  --host ADDR          listen address (127.0.0.1)
  --port N             listen port, 0 for any free one (8765)
  --cert FILE --key FILE
                       the server certificate chain and key (PEM); without them a throwaway CA
                       and a certificate for localhost and 127.0.0.1 are made at start
  --ca-out FILE        where the throwaway CA certificate is written (backend_ca.pem); point the
                       service's WS_CA_BUNDLE at it
  --token TEXT         the bearer token required in "Authorization: Bearer TEXT"; others get 401
  --secret TEXT        server secret of key_derive_sha512 (HKDF-SHA512 salt) (backend-secret)
  --chat-url URL       relay process_openai_request to this OpenAI-compatible chat-completions
                       endpoint (http(s)://host:port/v1/chat/completions) instead of echoing
  --event-every SEC    send {"type": "tick", "seq": n, ...} every SEC seconds on each connection
  --event-burst N      send N events right after each connection opens
test hooks:
  --refuse-status N    decline every upgrade with HTTP status N
  --drop-after N       after N messages, drop the connection without a closing handshake
  --close-after N      after N messages, close cleanly (1000)
  --reply-delay MS     answer calls MS milliseconds late
  --ignore-calls       never answer calls (pings are still answered)
  --ignore-pings       never answer "ping"
  --max-connections N  exit after N connections have ended
The listening line "backend_server listening on HOST:PORT" goes to stdout once the server is ready.
)";

Options parse_options(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // Captures i by reference and steps it, so the loop's own ++i lands on the next option.
        // With "--port 9000 --key k", i goes from 1 to 2 here and then to 3. The next argument is
        // taken whatever it looks like, even if it starts with dashes.
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) throw std::runtime_error(a + " needs a value");
            return argv[++i];
        };
        if (a == "--host")
            o.host = value();
        else if (a == "--port")
            o.port = static_cast<unsigned short>(std::stoi(value()));
        else if (a == "--cert")
            o.cert = value();
        else if (a == "--key")
            o.key = value();
        else if (a == "--ca-out")
            o.ca_out = value();
        else if (a == "--token")
            o.token = value();
        else if (a == "--secret")
            o.secret = value();
        else if (a == "--chat-url")
            o.chat_url = value();
        else if (a == "--event-every")
            o.event_every = std::stod(value());
        else if (a == "--event-burst")
            o.event_burst = std::stoi(value());
        else if (a == "--refuse-status")
            o.refuse_status = std::stoi(value());
        else if (a == "--drop-after")
            o.drop_after = std::stol(value());
        else if (a == "--close-after")
            o.close_after = std::stol(value());
        else if (a == "--reply-delay")
            o.reply_delay_ms = std::stol(value());
        else if (a == "--ignore-calls")
            o.ignore_calls = true;
        else if (a == "--ignore-pings")
            o.ignore_pings = true;
        else if (a == "--max-connections")
            o.max_connections = std::stol(value());
        else if (a == "-h" || a == "--help") {
            // Help ends the process with status 0 at once, so later arguments are not looked at.
            std::cout << kUsage;
            std::exit(0);
        } else {
            throw std::runtime_error("unknown option " + a);
        }
    }
    // Compares the two emptiness flags: both given or both absent passes, exactly one given
    // throws.
    if (o.cert.empty() != o.key.empty()) throw std::runtime_error("--cert and --key go together");
    return o;
}

}  // namespace backend_server
