/*
 * Cuts a byte stream into length-prefixed frames, with optional CRCs over the length and the
 * payload. The caller adds bytes with feed() or commit(), then takes events from next(), which
 * keeps a half-received frame's progress between calls. In protocol mode next() hands over to
 * next_protocol_(), which looks for a reset confirmation instead of frames. Events other than
 * frames go through stop_(), which holds next() back until arrived_() sees more bytes.
 */
#include "link/frame_decoder.hpp"

#include <algorithm>
#include <string_view>

#include "core/encoding.hpp"
#include "link/crc32.hpp"

namespace ns {

namespace {

constexpr std::uint8_t kLengthCrcFailed = 1;
constexpr std::uint8_t kMessageCrcFailed = 2;
constexpr std::uint8_t kBufferOverflow = 3;

std::uint32_t read_u32(const std::uint8_t* p) {
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
           std::uint32_t(p[3]) << 24;
}

// White space as the host trims it: ASCII white space, the separators 0x1C-0x1F, and the Unicode
// spaces (NEL, NBSP, U+1680, U+2000-U+200A, U+2028/2029, U+202F, U+205F, U+3000) in UTF-8.
bool is_space_at(std::string_view s, std::size_t i, std::size_t& len) {
    static constexpr std::string_view kMulti[] = {"\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80",
                                                  "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF",
                                                  "\xE2\x81\x9F", "\xE3\x80\x80"};
    // i must lie inside s; len is written only when the answer is true.
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == ' ' || (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x1F)) {
        len = 1;
        return true;
    }
    for (auto m : kMulti) {
        if (s.substr(i).starts_with(m)) {
            len = m.size();
            return true;
        }
    }
    // U+2000..U+200A
    if (s.size() - i >= 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        static_cast<unsigned char>(s[i + 2]) >= 0x80 && static_cast<unsigned char>(s[i + 2]) <= 0x8A) {
        len = 3;
        return true;
    }
    return false;
}

std::string_view strip(std::string_view s) {
    std::size_t len = 0;
    while (!s.empty() && is_space_at(s, 0, len)) s.remove_prefix(len);
    // Trailing: walk back to each code point start and test it.
    for (;;) {
        if (s.empty()) break;
        // For text ending in the bytes C2 A0, A0 is a continuation byte, so i steps back to C2 and
        // both bytes are removed together.
        std::size_t i = s.size() - 1;
        while (i > 0 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) --i;
        if (is_space_at(s, i, len) && i + len == s.size()) {
            s.remove_suffix(len);
        } else {
            break;
        }
    }
    return s;
}

}  // namespace

// The inverse of error_name() for the three known names; any other name gives 0, which
// error_name() turns into UNKNOWN_ERROR.
std::uint8_t FrameDecoder::error_code(std::string_view name) {
    if (name == "LENGTH_CRC_FAILED") return kLengthCrcFailed;
    if (name == "MESSAGE_CRC_FAILED") return kMessageCrcFailed;
    if (name == "BUFFER_OVERFLOW") return kBufferOverflow;
    return 0;
}

std::string FrameDecoder::error_name(std::uint8_t code) {
    switch (code) {
        case kLengthCrcFailed:
            return "LENGTH_CRC_FAILED";
        case kMessageCrcFailed:
            return "MESSAGE_CRC_FAILED";
        case kBufferOverflow:
            return "BUFFER_OVERFLOW";
        default:
            return "UNKNOWN_ERROR";
    }
}

void FrameDecoder::feed(const std::uint8_t* data, std::size_t size) {
    buffer_.append(data, size);
    if (size > 0) arrived_();
}

void FrameDecoder::commit(std::size_t got) {
    buffer_.commit(got);
    if (got > 0) arrived_();
}

std::size_t FrameDecoder::read_size() const {
    if (!expected_length_ || protocol_mode_) return ReceiveBuffer::kReadSize;
    // What the current frame still lacks: with length 1000, CRCs on, 100 bytes moved to head_ and
    // 300 buffered, need is 904 and 604 are missing. A frame already complete asks for 0 rather
    // than wrapping below zero.
    const std::size_t need = std::size_t(*expected_length_) + (enable_crc_ ? 4 : 0) - head_.size();
    return ReceiveBuffer::read_size(need > buffered() ? need - buffered() : 0);
}

void FrameDecoder::arrived_() {
    limit_check_due_ = true;
    stopped_ = false;
}

// Drops a half-received frame along with its head. The CRC progress can stay, since start_frame_()
// resets it before the next payload.
void FrameDecoder::clear_(bool protocol_mode) {
    buffer_.clear();
    expected_length_.reset();
    head_ = Bytes();
    protocol_mode_ = protocol_mode;
}

void FrameDecoder::start_frame_(std::uint32_t length) {
    expected_length_ = length;
    crc_ = 0;
    crc_done_ = 0;
    head_ = Bytes();
    // With no splitter, or a payload shorter than kSplitFrom, the question is settled at once and
    // the payload stays whole.
    split_decided_ = !split_payload || length < kSplitFrom;
}

void FrameDecoder::fold_crc_(std::size_t length) {
    // Payload byte i lies at buffer index i - head_.size().
    const std::size_t arrived = std::min(length, head_.size() + buffered());
    if (arrived <= crc_done_) return;
    // Only bytes not yet counted are folded in: with length 1000, a head of 100, crc_done_ at 100
    // and 400 buffered, arrived is 500 and the 400 bytes from index 0 are added. The cap at length
    // keeps the trailing CRC and the next frame out.
    crc_ = crc32_update(crc_, buffer_.data() + (crc_done_ - head_.size()), arrived - crc_done_);
    crc_done_ = arrived;
}

void FrameDecoder::try_split_(std::size_t length) {
    const std::size_t available = std::min(length, buffered());
    if (available > kSplitWindow) {
        // More than the window is already here, so this frame is delivered whole.
        split_decided_ = true;
        return;
    }
    const auto head = split_payload(buffer_.data(), available, length);
    if (!head || *head > available) {  // asked again when more has arrived
        // While payload bytes are missing the question stays open; once all of them are here, the
        // frame goes unsplit.
        split_decided_ = available == length;
        return;
    }
    split_decided_ = true;
    // At least a byte stays behind: an empty bulk would hold nothing to spare a move for.
    if (*head > 0 && *head < length) head_ = buffer_.take_front(*head);
}

FrameDecoder::Event FrameDecoder::stop_(Kind kind) {
    stopped_ = true;
    Event e;
    e.kind = kind;
    return e;
}

FrameDecoder::Event FrameDecoder::next() {
    if (limit_check_due_) {
        // The limit is tested once per arrival, not again for each frame taken from the same
        // bytes. Exactly max_buffer_size_ still passes.
        limit_check_due_ = false;
        if (unconsumed() > max_buffer_size_) {
            Event e = stop_(Kind::buffer_overflow);
            e.size = unconsumed();
            enter_protocol_mode();
            return e;
        }
    }
    if (stopped_ || buffer_.empty()) return {};
    if (protocol_mode_) return next_protocol_();

    const std::size_t crc_size = enable_crc_ ? 4 : 0;
    if (!expected_length_) {
        // Four length bytes, then with CRCs on four more holding the CRC of just those length
        // bytes. A partial header stays in the buffer until the rest arrives.
        const std::size_t header = enable_crc_ ? 8 : 4;
        if (buffered() < header) return {};
        const std::uint8_t* head = buffer_.data();
        const std::uint32_t length = read_u32(head);
        if (enable_crc_) {
            const std::uint32_t received = read_u32(head + 4);
            const std::uint32_t calculated = crc32(head, 4);
            if (received != calculated) {
                enter_protocol_mode();
                Event e = stop_(Kind::length_crc_failed);
                e.received = received;
                e.calculated = calculated;
                return e;
            }
        }
        if (length > max_buffer_size_) {
            enter_protocol_mode();
            Event e = stop_(Kind::invalid_length);
            e.size = length;
            return e;
        }
        // From here expected_length_ is set, so later calls skip the header and go on with the
        // payload.
        start_frame_(length);
        buffer_.consume(header);
        buffer_.reserve_frame(std::size_t(length) + crc_size);
    }

    const std::size_t length = *expected_length_;
    // The CRC must come before the split: try_split_() moves bytes out of buffer_, and fold_crc_()
    // can only read those still in it.
    if (enable_crc_) fold_crc_(length);
    if (!split_decided_) try_split_(length);
    const std::size_t rest = length - head_.size();  // payload bytes still in the buffer's keeping
    // For length 1000 with 100 bytes in head_ and CRCs on, this waits for 904 bytes.
    if (buffered() < rest + crc_size) return {};
    const std::uint8_t* at = buffer_.data();

    // Tested before the payload CRC: an error packet's own CRC is never checked.
    if (length == 5 && read_u32(at) == kErrorHeader) {
        Event e = stop_(Kind::error_packet);
        // Five bytes make up this packet: the four of kErrorHeader, then the code at index 4.
        e.code = at[4];
        leave_protocol_mode();
        return e;
    }

    Event e;
    e.kind = Kind::frame;
    if (enable_crc_) {
        e.received = read_u32(at + rest);
        e.calculated = crc_;
        // A mismatch is only flagged: the frame is still delivered and decoding goes on with the
        // next one, because the length was sound and the boundary is known.
        e.crc_failed = e.received != e.calculated;
    }
    e.head = std::move(head_);
    head_ = Bytes();
    e.payload = buffer_.take(rest, rest + crc_size);
    expected_length_.reset();
    return e;
}

FrameDecoder::Event FrameDecoder::next_protocol_() {
    if (buffered() < 8) return {};
    const std::uint8_t* head = buffer_.data();
    if (read_u32(head) != kProtocolHeader) {
        discard();
        return stop_(Kind::non_protocol_dropped);
    }
    // Held in 64 bits so that 8 + n cannot wrap even for the largest 32-bit length. A bare
    // RESET_CONFIRM has n = 13 and is complete at 21 bytes.
    const std::uint64_t n = read_u32(head + 4);
    if (buffered() < 8 + n) return {};
    // Accepted or not, this batch's processing ends with the message; what follows an accepted
    // "RESET_CONFIRM" is discarded, what follows any other message waits for the next batch.
    if (is_reset_confirm_(head + 8, n)) {
        leave_protocol_mode();
        return stop_(Kind::reset_confirmed);
    }
    buffer_.consume(8 + n);
    return stop_(Kind::protocol_ignored);
}

bool FrameDecoder::is_reset_confirm_(const std::uint8_t* data, std::size_t size) {
    // An overlong message is refused before its text is scanned; next_protocol_() then consumes it
    // as ignored.
    if (size > kMaxProtocolMessage) return false;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    return is_valid_utf8(text) && strip(text) == "RESET_CONFIRM";
}

}  // namespace ns
