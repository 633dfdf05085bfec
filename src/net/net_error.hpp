#pragma once
// Failures of the network layer. Every failure of net/ is a NetError; its kind tells a caller
// which path to take (retry with another trust store, read the refusal's status, reconnect, ...).
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/errors.hpp"

namespace ns::net {

// Header fields in the order received or to be sent.
using Headers = std::vector<std::pair<std::string, std::string>>;

// The first field of that name, compared without regard to case.
std::optional<std::string> find_header(const Headers& headers, std::string_view name);

enum class ErrorKind {
    tls,              // building a TLS context, the handshake or the peer's certificate failed
    http_status,      // a WebSocket upgrade was declined with an HTTP status (status(), headers())
    timeout,          // a time limit ran out
    connection_lost,  // the peer went away without a closing handshake, or mid-response
    other,            // bad URL, name resolution, refused connection, protocol violations
};

class NetError : public Error {
public:
    NetError(ErrorKind kind, const std::string& text, int status = 0, Headers headers = {})
        : Error(text), kind_(kind), status_(status), headers_(std::move(headers)) {}

    ErrorKind kind() const { return kind_; }
    // For http_status: the status of the declined upgrade and its response header fields.
    int status() const { return status_; }
    const Headers& headers() const { return headers_; }

private:
    ErrorKind kind_;
    int status_;
    Headers headers_;
};

}  // namespace ns::net
