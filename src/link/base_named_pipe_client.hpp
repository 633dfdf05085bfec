#pragma once
// The transport client contract shared by the Unix-domain-socket client and the Windows
// named-pipe client. Event-loop thread.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/asio.hpp"
#include "core/bytes.hpp"
#include "link/read_write_interface.hpp"

namespace ns {

// The frame stream reads and writes the client itself: read, read_into, write_some_now and
// write_some are the ReadWriteInterface's, and fail with "Not connected." before connect.
class BaseNamedPipeClient : public ReadWriteInterface {
public:
    explicit BaseNamedPipeClient(std::string pipe_name) : pipe_name(std::move(pipe_name)) {}

    // true once connected; a failure throws with a message text and never returns false.
    virtual awaitable<bool> connect() = 0;
    // The whole of data, for the link's only writer (see write_whole).
    awaitable<std::size_t> write(Bytes data) { return write_whole(*this, std::move(data)); }
    awaitable<std::size_t> write(std::string_view text) { return write(to_bytes(text)); }
    // Ends the link if connected; never throws.
    virtual awaitable<void> close() = 0;

    std::string pipe_name;
    bool connected = false;
};

}  // namespace ns
