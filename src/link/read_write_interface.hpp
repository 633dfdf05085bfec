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
    // Completes once all of data has been handed over and returns its size (0 for a write the
    // transport aborted). The unit must never interleave with another write, even if the waiting
    // caller is cancelled.
    virtual awaitable<std::size_t> write(Bytes data) = 0;

    // Writing from the caller's own turn on the event loop, for transports that can: a unit then
    // leaves without a hand-over to another task. Only when can_write_now(): no write is under
    // way, waiting or owed. write_now() writes what the transport takes at once of the whole unit
    // (front, body or file, back: one gathering write where it can) and answers true when that
    // was all of it; otherwise the transport keeps the rest, which has started: it leaves whole
    // before any other unit, and finish_write() completes once it has (it goes on even if that
    // caller is cancelled). A failure throws and leaves nothing owed. A unit with a file is only
    // for a transport that can_write_files(): the system sends its bytes from the file, and where
    // the file has ended since it was measured, zeros keep the unit its length (the stream stays
    // in step: a frame's CRC then fails at the host).
    virtual bool can_write_now() const { return false; }
    virtual bool can_write_files() const { return false; }
    virtual bool write_now(WriteUnit& unit);
    virtual awaitable<void> finish_write();
};

}  // namespace ns
