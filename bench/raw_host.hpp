#pragma once
// The host end of the benchmarks, kept minimal so that the figures measure the service and not
// the host: blocking calls on a raw Unix socket, frames built by our link code ahead of time,
// replies read into a reused buffer and checked with one CRC pass.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "core/errors.hpp"
#include "core/json.hpp"
#include "link/crc32.hpp"
#include "link/message_stream.hpp"
#include "link/rpc_message.hpp"

namespace ns::bench {

inline bool full_io(int fd, std::uint8_t* p, std::size_t n, bool write_it) {
    while (n > 0) {
        const ssize_t k = write_it ? ::write(fd, p, n) : ::read(fd, p, n);
        if (k <= 0) return false;
        p += k;
        n -= std::size_t(k);
    }
    return true;
}

inline std::uint32_t le32(const std::uint8_t* p) {
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
           std::uint32_t(p[3]) << 24;
}

inline void write_all(int fd, const Bytes& b) {
    if (!full_io(fd, const_cast<std::uint8_t*>(b.data()), b.size(), true))
        throw Error("write to the peer failed");
}

// One whole frame, both CRCs checked; `buf` is reused from call to call (grown, never zero-filled
// again), so a large reply costs the host one read and one CRC pass. Returns the payload's size,
// which starts at buf.data().
inline std::size_t read_frame(int fd, Bytes& buf) {
    std::uint8_t header[8];
    if (!full_io(fd, header, 8, false)) throw Error("the peer closed the link");
    const std::uint32_t length = le32(header);
    if (le32(header + 4) != crc32(header, 4)) throw Error("bad length CRC from the peer");
    if (buf.size() < std::size_t(length) + 4) buf.resize(std::size_t(length) + 4);
    if (!full_io(fd, buf.data(), std::size_t(length) + 4, false)) throw Error("the peer closed the link");
    if (le32(buf.data() + length) != crc32(buf.data(), length)) throw Error("bad payload CRC from the peer");
    return length;
}

// One whole frame, checked, its payload decoded.
inline RpcMessage read_message(int fd) {
    Bytes buf;
    const std::size_t length = read_frame(fd, buf);
    buf.resize(length);
    auto m = decode_message(std::move(buf));
    if (!m) throw Error("undecodable message from the peer");
    return std::move(*m);
}

inline UuidBytes id_of(std::uint32_t n) {
    UuidBytes id{};
    std::memcpy(id.data(), &n, sizeof n);
    id[6] = 0x40;
    return id;
}

inline Bytes json_request_frame(const UuidBytes& id, const std::string& method, Json params) {
    Json req = Json::object();
    req["method"] = method;
    req["params"] = std::move(params);
    return FrameEncoder::frame(encode_message(RpcTypes::REQUEST, RpcContentTypes::JSON, id, req));
}

// A listening Unix socket at `path` (replacing a stale one).
inline int listen_unix(const std::string& path) {
    ::unlink(path.c_str());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 1) != 0)
        throw Error("cannot listen on " + path + ": " + std::strerror(errno));
    return fd;
}

// The one connection the service makes, or -1 when none comes within `ms`.
inline int accept_within(int listener, int ms) {
    pollfd p{listener, POLLIN, 0};
    if (::poll(&p, 1, ms) != 1) return -1;
    return ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
}

}  // namespace ns::bench
