#pragma once
// What the frame stream needs of a transport; the transport clients (BaseNamedPipeClient) add
// connecting and closing to it.
#include <cstddef>
#include <cstdint>

#include "core/asio.hpp"
#include "core/bytes.hpp"

namespace ns {

class ReadWriteInterface {
public:
    virtual ~ReadWriteInterface() = default;
    // Between 1 and n bytes; empty at the end of the stream. Failures throw with a message text.
    virtual awaitable<Bytes> read(std::size_t n = 4096) = 0;
    // The same read, landing straight in dst (room for n bytes); 0 at the end of the stream. dst
    // must stay valid until it completes. Transports that can read in place override it.
    virtual awaitable<std::size_t> read_into(std::uint8_t* dst, std::size_t n);
    // Completes once all of data has been handed over and returns its size (0 for a write the
    // transport aborted). The unit must never interleave with another write, even if the waiting
    // caller is cancelled.
    virtual awaitable<std::size_t> write(Bytes data) = 0;
};

}  // namespace ns
