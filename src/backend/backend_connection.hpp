#pragma once
// The session's view of one WebSocket connection to the back-end and of how one is opened. The
// session knows nothing of sockets; the real connector (net/) and test doubles sit behind this.
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/asio.hpp"
#include "core/errors.hpp"

namespace ns {

// Failures the session tells apart. Anything else is "any other failure".
class BackendTlsError : public Error {  // building a TLS context, the handshake, the certificate
public:
    using Error::Error;
};
class BackendRefused : public Error {  // the opening handshake declined with an HTTP status
public:
    BackendRefused(int status, const std::string& text) : Error(text), status_(status) {}
    int status() const { return status_; }

private:
    int status_;
};
class BackendConnectionClosed : public Error {  // lost, closed uncleanly, or already closed
public:
    using Error::Error;
};

struct BackendFrame {
    std::string data;
    bool binary = false;
};

// Event-loop thread only. Sends may overlap (they are queued); one read at a time.
class BackendConnection {
public:
    virtual ~BackendConnection() = default;
    // BackendConnectionClosed when the connection has closed, cleanly or not.
    virtual awaitable<void> send_text(std::string text) = 0;
    // The next message; nothing after a clean close; BackendConnectionClosed when it was lost.
    virtual awaitable<std::optional<BackendFrame>> read() = 0;
    // A clean closing handshake; never throws but for cancellation.
    virtual awaitable<void> close() = 0;
};

class BackendConnector {
public:
    using Headers = std::vector<std::pair<std::string, std::string>>;
    using Context = std::shared_ptr<const void>;  // an opaque TLS client context

    virtual ~BackendConnector() = default;
    // A context that verifies the server's chain against the CA bundle file and its host name.
    // Throws BackendTlsError for a bundle OpenSSL cannot use, Error when the file cannot be read.
    virtual Context bundle_context(const std::string& ca_file) = 0;
    // The same on the operating system's trust store.
    virtual Context system_context() = 0;
    virtual awaitable<std::shared_ptr<BackendConnection>> connect(std::string url, Headers headers,
                                                                  Context tls) = 0;
};

}  // namespace ns
