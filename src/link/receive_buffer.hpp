#pragma once
// The frame stream's receive buffer: bytes read but not yet consumed, kept so that a 50 MiB frame
// assembles in linear time with reads landing in place. Single-threaded; no I/O of its own.
//
// Bytes live in storage_[start_, end_): consuming advances start_, and the room past end_ is kept
// between reads, so it is zero-filled once rather than on every read. While a read is pending
// (between prepare() and commit()) the storage never moves, whatever else happens to the buffer.
#include <cstddef>
#include <cstdint>

#include "core/bytes.hpp"

namespace ns {

class ReceiveBuffer {
public:
    static constexpr std::size_t kReadSize = 4096;
    static constexpr std::size_t kMaxReadSize = std::size_t(1) << 20;

    // How much to ask the transport for: kReadSize between frames; while `missing` bytes of a frame
    // are still awaited, that many, within [kReadSize, kMaxReadSize]. A 50 MiB frame then takes 50
    // reads instead of 12800, and the bytes parsed stay exactly the same.
    static std::size_t read_size(std::size_t missing);

    // Room for n bytes at the end, valid until commit(); commit(got) keeps the first got of them.
    std::uint8_t* prepare(std::size_t n);
    void commit(std::size_t got);
    void append(const std::uint8_t* data, std::size_t n);

    const std::uint8_t* data() const { return storage_.data() + start_; }
    std::size_t size() const { return end_ - start_; }
    bool empty() const { return start_ == end_; }
    // Bytes of storage held, to bound memory.
    std::size_t capacity() const { return storage_.capacity(); }

    void consume(std::size_t n);
    void clear();
    // A frame of `need` more bytes is coming: make room for all of it at once so the payload
    // never moves again while it assembles (with a huge-page hint for multi-megabyte frames).
    void reserve_frame(std::size_t need);
    // The first `length` bytes as an owned payload, consuming `consumed` (>= length) bytes. When
    // those are all the buffer holds and the payload is large, the storage itself is handed over.
    Bytes take(std::size_t length, std::size_t consumed);

private:
    void compact_();

    Bytes storage_;
    std::size_t start_ = 0;
    std::size_t end_ = 0;
    bool read_pending_ = false;
};

}  // namespace ns
