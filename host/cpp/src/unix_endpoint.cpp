// The Unix-domain socket end.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "endpoint.hpp"

namespace native_service::detail {

namespace {

// The error number arrives as an argument, so a caller can save it before a cleanup call such as
// close() replaces errno.
std::runtime_error failure(const std::string& what, int err) {
    return std::runtime_error(what + ": " + std::strerror(err));
}

class SocketConnection : public Connection {
public:
    // Takes ownership of the descriptor; it stays open until the destructor closes it.
    explicit SocketConnection(int fd) : fd_(fd) {}
    ~SocketConnection() override { ::close(fd_); }

    // Blocks until some bytes arrive and may return fewer than n. For a nonzero n, 0 means the
    // link has ended.
    std::size_t read(std::uint8_t* into, std::size_t n) override {
        for (;;) {
            const ssize_t got = ::recv(fd_, into, n, 0);
            if (got >= 0) return static_cast<std::size_t>(got);
            if (errno == EINTR) continue;
            // A link we shut down ourselves ends like one the peer closed.
            if (errno == ECONNRESET || errno == ENOTCONN || errno == EBADF) return 0;
            throw failure("read", errno);
        }
    }

    void write(const std::uint8_t* data, std::size_t n) override {
        while (n > 0) {
            // send() may take only part of the data, so the loop goes on from what is left.
            // MSG_NOSIGNAL turns a vanished peer into an EPIPE error; without it SIGPIPE would by
            // default end the process.
            const ssize_t put = ::send(fd_, data, n, MSG_NOSIGNAL);
            if (put < 0 && errno == EINTR) continue;
            if (put <= 0) throw failure("write", put < 0 ? errno : EPIPE);
            data += put;
            n -= static_cast<std::size_t>(put);
        }
    }

    // Wakes a recv() blocked on another thread but keeps the descriptor open, so its number cannot
    // be reused while that thread still holds it.
    void shutdown() override { ::shutdown(fd_, SHUT_RDWR); }

private:
    int fd_;
};

class SocketEndpoint : public Endpoint {
public:
    explicit SocketEndpoint(const std::string& path) : Endpoint(path) {
        sockaddr_un addr{};
        // The >= keeps one byte for the closing zero, which the zeroed addr supplies: with a
        // 108-byte sun_path, 107 bytes pass and 108 are refused.
        if (path.empty() || path.size() >= sizeof addr.sun_path)
            throw std::runtime_error("cannot serve " + path + ": a socket path is 1 to " +
                                     std::to_string(sizeof addr.sun_path - 1) + " bytes long");
        addr.sun_family = AF_UNIX;
        std::memcpy(addr.sun_path, path.data(), path.size());
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0) throw failure("cannot serve " + path, errno);
        ::unlink(path.c_str());
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 1) != 0) {
            const int err = errno;
            ::close(fd_);
            throw failure("cannot serve " + path, err);
        }
    }
    ~SocketEndpoint() override {
        ::close(fd_);
        ::unlink(name_.c_str());
    }

    // Null means no connection this time (time ran out, a signal came, or the peer left between
    // poll() and accept4()), and the caller may ask again.
    std::unique_ptr<Connection> accept(std::chrono::milliseconds limit) override {
        pollfd p{fd_, POLLIN, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(limit.count()));
        if (ready < 0 && errno != EINTR) throw failure("accept", errno);
        if (ready <= 0) return nullptr;
        const int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED) return nullptr;
            throw failure("accept", errno);
        }
        return std::make_unique<SocketConnection>(fd);
    }

private:
    int fd_ = -1;
};

}  // namespace

std::unique_ptr<Endpoint> serve(const std::string& name) { return std::make_unique<SocketEndpoint>(name); }

}  // namespace native_service::detail
