#pragma once
// The transport client contract shared by the Unix-domain-socket client and the Windows
// named-pipe client. Event-loop thread.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/asio.hpp"
#include "core/bytes.hpp"

namespace ns {

class BaseNamedPipeClient {
public:
    explicit BaseNamedPipeClient(std::string pipe_name) : pipe_name(std::move(pipe_name)) {}
    virtual ~BaseNamedPipeClient() = default;

    // true once connected; a failure throws with a message text and never returns false.
    virtual awaitable<bool> connect() = 0;
    // At most n bytes; empty when no more data will come. "Not connected." before connect.
    virtual awaitable<Bytes> read(std::size_t n = 4096) = 0;
    // The same read into dst (room for n bytes); 0 when no more data will come.
    virtual awaitable<std::size_t> read_into(std::uint8_t* dst, std::size_t n);
    // All of data; returns the number of bytes. "Not connected." before connect.
    virtual awaitable<std::size_t> write(Bytes data) = 0;
    awaitable<std::size_t> write(std::string_view text) { return write(to_bytes(text)); }
    // Ends the link if connected; never throws.
    virtual awaitable<void> close() = 0;

    std::string pipe_name;
    bool connected = false;
};

}  // namespace ns
