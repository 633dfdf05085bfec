#pragma once
// What the frame stream needs of a transport; the transport clients (BaseNamedPipeClient) add
// connecting and closing to it.
#include <cstddef>
#include <cstdint>

#include "core/asio.hpp"
#include "core/bytes.hpp"
#include "link/file_bytes.hpp"

namespace ns {

class ReadWriteInterface {
public:
    virtual ~ReadWriteInterface() = default;
    // Between 1 and n bytes; empty at the end of the stream. Failures throw with a message text.
    virtual awaitable<Bytes> read(std::size_t n = 4096) = 0;
    // The same read, landing straight in dst (room for n bytes); 0 at the end of the stream. dst
    // must stay valid until it completes. Transports that can read in place override it.
    virtual awaitable<std::size_t> read_into(std::uint8_t* dst, std::size_t n);
    // The writing half: one writer at a time (the frame stream), which keeps the unit in flight
    // and what of it is still owed; the transport only moves bytes. `from` is how much of the unit
    // has been taken already. A unit with a file is only for a transport that can_write_files():
    // the system sends its bytes from the file, and where the file has ended since it was
    // measured, zeros keep the unit its length (the stream stays in step: a frame's CRC then fails
    // at the host). A failure throws with a message text.
    //
    // What the transport takes of the unit without waiting, from the caller's own turn; 0 when it
    // takes nothing now. A transport that cannot tell without waiting may start a write that
    // goes on (0 then too): the next write_some() of the same unit and `from` finishes it.
    virtual std::uint64_t write_some_now(const WriteUnit& unit, std::uint64_t from) = 0;
    // Waits until the transport takes some of the unit: at least one byte. The unit must stay
    // unchanged until it completes. Cancelled, it takes nothing more (what it took is lost with
    // the link, which then ends).
    virtual awaitable<std::uint64_t> write_some(const WriteUnit& unit, std::uint64_t from) = 0;
    virtual bool can_write_files() const { return false; }
};

// Writes all of data through the writing half and returns its size: for a link's only writer
// (tools and tests that are the serving end; the service's one writer is its frame stream).
awaitable<std::size_t> write_whole(ReadWriteInterface& writer, Bytes data);

}  // namespace ns
