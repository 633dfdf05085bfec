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
    // `cause`: the failure's own text, without where it happened; `unreachable`: the name did not
    // resolve or the TCP connection could not be made.
    NetError(ErrorKind kind, const std::string& text, std::string cause, bool unreachable = false)
        : Error(text), kind_(kind), status_(0), cause_(std::move(cause)), unreachable_(unreachable) {}

    ErrorKind kind() const { return kind_; }
    // For a caller that words failures its own way (the back-end session does).
    std::string cause() const { return cause_.empty() ? std::string(what()) : cause_; }
    bool unreachable() const { return unreachable_; }
    // For http_status: the status of the declined upgrade and its response header fields.
    int status() const { return status_; }
    const Headers& headers() const { return headers_; }

private:
    ErrorKind kind_;
    int status_;
    Headers headers_;
    std::string cause_;
    bool unreachable_ = false;
};

}  // namespace ns::net
