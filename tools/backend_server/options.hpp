#pragma once
// backend_server's command line.
#include <optional>
#include <string>

namespace backend_server {

extern const char* const kUsage;

struct Options {
    std::string host = "127.0.0.1";
    unsigned short port = 8765;
    std::string cert, key, ca_out = "backend_ca.pem";
    std::optional<std::string> token;
    std::string secret = "backend-secret";
    std::string chat_url;
    double event_every = 0;
    int event_burst = 0;
    int refuse_status = 0;
    long drop_after = -1, close_after = -1;
    long reply_delay_ms = 0;
    bool ignore_calls = false, ignore_pings = false;
    long max_connections = -1;
};

// Throws std::runtime_error with the reason for a command line it cannot take.
Options parse_options(int argc, char** argv);

}  // namespace backend_server
