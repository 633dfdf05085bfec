#pragma once
// The receive side of the frame stream as a state machine with no I/O: bytes go in, events come
// out, in the order the stream must act on them. The stream owns the transport, the console lines
// and the writes that answer these events; tests and the fuzzer drive the decoder on its own.
//
// Usage: append bytes (feed(), or prepare()/commit() for reads landing in place), then call next()
// until it answers need_more. Each event has already been applied to the decoder's state (an
// overflow or a damaged header has emptied the buffer and entered protocol mode, an error packet or
// an accepted "RESET_CONFIRM" has emptied it in normal mode). Only a frame lets processing go on
// with the bytes already buffered; after any other event next() answers need_more until more
// bytes arrive. The buffer limit is tested once per batch of appended bytes, before any parsing.
//
// A frame's payload CRC is computed as its bytes arrive, read by read, so that the last read of a
// large frame leaves only its own bytes to check. A consumer that decodes the front of a large
// payload apart from its bulk (split_payload) gets that front in the event's `head` and the bulk
// in `payload`, a buffer of its own whose first byte is the bulk's: nothing is moved to set it apart.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "core/bytes.hpp"
#include "link/receive_buffer.hpp"

namespace ns {

class FrameDecoder {
public:
    static constexpr std::uint32_t kProtocolHeader = 0xFFFFFFFFu;
    static constexpr std::uint32_t kErrorHeader = 0xEEEEEEEEu;
    // A protocol message longer than this is consumed and ignored.
    static constexpr std::size_t kMaxProtocolMessage = 50;

    enum class Kind {
        need_more,             // nothing to act on until more bytes arrive
        frame,                 // payload; crc_failed with received/calculated when it is damaged
        error_packet,          // the peer's error packet, with its code
        reset_confirmed,       // "RESET_CONFIRM" accepted: normal mode again
        protocol_ignored,      // any other protocol message, dropped
        non_protocol_dropped,  // bytes not starting a protocol message in protocol mode, dropped
        buffer_overflow,       // size: bytes buffered, above the limit
        length_crc_failed,     // received/calculated: the length header's CRC
        invalid_length,        // size: a length above the limit
    };

    struct Event {
        Kind kind = Kind::need_more;
        Bytes head;  // a frame's payload is head followed by payload; head is empty unless split
        Bytes payload;
        bool crc_failed = false;
        std::uint32_t received = 0;    // the CRC that came with the bytes
        std::uint32_t calculated = 0;  // the CRC computed over them
        std::uint64_t size = 0;
        std::uint8_t code = 0;
    };

    explicit FrameDecoder(std::size_t max_buffer_size, bool enable_crc = true)
        : max_buffer_size_(max_buffer_size), enable_crc_(enable_crc) {}

    // Payloads at least this long may be split.
    static constexpr std::size_t kSplitFrom = 64 * 1024;
    // The front is set apart only while no more than this much of the payload has arrived.
    static constexpr std::size_t kSplitWindow = 64 * 1024;
    // Given the first `available` bytes of a payload `length` bytes long: how many bytes form its
    // head (0: none, the payload stays whole), or nothing while those bytes do not tell yet. A
    // head longer than what has arrived is set apart once it all has (within kSplitWindow).
    using PayloadSplit = std::optional<std::size_t> (*)(const std::uint8_t* payload, std::size_t available,
                                                        std::size_t length);
    PayloadSplit split_payload = nullptr;

    void feed(const std::uint8_t* data, std::size_t size);
    // In-place reads: room for n bytes (see ReceiveBuffer), then how many arrived.
    std::uint8_t* prepare(std::size_t n) { return buffer_.prepare(n); }
    void commit(std::size_t got);
    // How much the next read should ask for.
    std::size_t read_size() const;

    Event next();

    // A payload's storage back from its consumer, for a later frame (see ReceiveBuffer).
    Bytes recycle(Bytes storage) { return buffer_.recycle(std::move(storage)); }
    const ReceiveBuffer& buffer() const { return buffer_; }
    Bytes drop_spare() { return buffer_.drop_spare(); }

    // Empty the buffer and wait for "RESET_CONFIRM" (the stream's reset).
    void enter_protocol_mode() { clear_(true); }
    // Empty the buffer and parse frames again.
    void leave_protocol_mode() { clear_(false); }
    // Empty the buffer, mode unchanged.
    void discard() { clear_(protocol_mode_); }

    bool protocol_mode() const { return protocol_mode_; }
    // The payload length of the frame whose header is consumed and whose payload is awaited.
    std::optional<std::uint32_t> expected_length() const { return expected_length_; }
    std::size_t buffered() const { return buffer_.size(); }
    // What the buffer limit counts: every byte received and not yet handed on, wherever it is
    // kept (the front of a split payload is set apart from the buffer).
    std::size_t unconsumed() const { return buffer_.size() + head_.size(); }
    std::size_t capacity() const { return buffer_.capacity(); }
    std::size_t max_buffer_size() const { return max_buffer_size_; }
    bool enable_crc() const { return enable_crc_; }

    // Error codes by name (a name outside the table maps to 0) and names by code.
    static std::uint8_t error_code(std::string_view name);
    static std::string error_name(std::uint8_t code);

private:
    Event next_protocol_();
    // Ends this batch's processing with an event of this kind.
    Event stop_(Kind kind);
    void arrived_();
    void clear_(bool protocol_mode);
    // The frame under way: its payload CRC over the bytes that have arrived, and its head.
    void fold_crc_(std::size_t length);
    void try_split_(std::size_t length);
    void start_frame_(std::uint32_t length);
    // Whether a protocol message is an acceptable "RESET_CONFIRM" (white space around it allowed).
    static bool is_reset_confirm_(const std::uint8_t* data, std::size_t size);

    ReceiveBuffer buffer_;
    std::optional<std::uint32_t> expected_length_;
    std::uint32_t crc_ = 0;  // over the payload's first crc_done_ bytes
    std::size_t crc_done_ = 0;
    Bytes head_;  // the payload's first head_.size() bytes, set apart
    bool split_decided_ = true;
    std::size_t max_buffer_size_;
    bool enable_crc_;
    bool protocol_mode_ = false;
    bool limit_check_due_ = false;  // bytes arrived since the last limit test
    bool stopped_ = false;          // this batch's processing has ended
};

}  // namespace ns
