#pragma once
// The frame stream's receive buffer: bytes read but not yet consumed, kept so that a 50 MiB frame
// assembles in linear time with reads landing in place. Single-threaded; no I/O of its own.
//
// Bytes live in storage_[start_, end_): consuming advances start_, and the room past end_ is kept
// between reads, so it is zero-filled once rather than on every read. While a read is pending
// (between prepare() and commit()) the storage never moves, whatever else happens to the buffer.
#include <cstddef>
#include <cstdint>
#include <utility>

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
    // The first `length` bytes as an owned payload, consuming `consumed` (>= length) bytes. A
    // large payload at the storage's start takes the storage itself with it; what follows it (at
    // most about a read) moves to a storage of its own.
    Bytes take(std::size_t length, std::size_t consumed);
    // The first n bytes, copied out and consumed; the rest moves down to the storage's start, so
    // that a frame still arriving keeps assembling from there.
    Bytes take_front(std::size_t n);
    // The storage of an earlier payload (see take()), handed back by its consumer: the next large
    // frame assembles in it, with its pages already there and nothing to zero-fill (a fresh 50 MiB
    // costs 12 800 page faults or their huge-page equivalent, and a fill). One is kept, the
    // larger; the other comes back, for the caller to free.
    Bytes recycle(Bytes storage);
    static constexpr std::size_t kRecycleFrom = std::size_t(1) << 20;
    bool has_spare() const { return spare_.capacity() > 0; }
    std::size_t spare_bytes() const { return spare_.capacity(); }
    // Counts the storages kept by recycle(), to tell a spare that came back since from an idle one.
    std::uint64_t recycled() const { return recycled_; }
    Bytes drop_spare() { return std::exchange(spare_, Bytes()); }

private:
    void compact_();

    Bytes storage_;
    Bytes spare_;  // size() == capacity(): a frame assembling in it never fills
    std::uint64_t recycled_ = 0;
    std::size_t start_ = 0;
    std::size_t end_ = 0;
    bool read_pending_ = false;
};

}  // namespace ns
