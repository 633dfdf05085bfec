#include "link/message_stream.hpp"

#include <algorithm>
#include <cstring>

#if defined(__linux__)
#include <sys/mman.h>
#endif

#include "core/console.hpp"
#include "core/encoding.hpp"
#include "core/errors.hpp"
#include "link/crc32.hpp"

namespace ns {

namespace {

constexpr std::uint8_t kLengthCrcFailed = 1;
constexpr std::uint8_t kMessageCrcFailed = 2;
constexpr std::uint8_t kBufferOverflow = 3;

// A fresh multi-megabyte receive buffer costs a page fault per 4 KiB as it fills; asking for huge
// pages cuts that by 512. Only a hint: where the kernel declines, nothing changes.
void advise_huge_pages(std::uint8_t* data, std::size_t size) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    constexpr std::uintptr_t kHuge = 2u << 20;
    if (size < 4 * kHuge) return;
    const auto begin = (reinterpret_cast<std::uintptr_t>(data) + kHuge - 1) & ~(kHuge - 1);
    const auto end = (reinterpret_cast<std::uintptr_t>(data) + size) & ~(kHuge - 1);
    if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
    (void)data;
    (void)size;
#endif
}

std::uint32_t read_u32(const std::uint8_t* p) {
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}

void put_u32(std::uint8_t* p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
    p[2] = static_cast<std::uint8_t>(v >> 16);
    p[3] = static_cast<std::uint8_t>(v >> 24);
}

// Python's str.strip(): ASCII and Unicode white space at both ends.
bool is_space_at(std::string_view s, std::size_t i, std::size_t& len) {
    static constexpr std::string_view kMulti[] = {"\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80", "\xE2\x80\xA8", "\xE2\x80\xA9",
                                                  "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};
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

std::uint8_t MessageStream::error_code(std::string_view name) {
    if (name == "LENGTH_CRC_FAILED") return kLengthCrcFailed;
    if (name == "MESSAGE_CRC_FAILED") return kMessageCrcFailed;
    if (name == "BUFFER_OVERFLOW") return kBufferOverflow;
    return 0;
}

std::string MessageStream::error_name(std::uint8_t code) {
    switch (code) {
        case kLengthCrcFailed: return "LENGTH_CRC_FAILED";
        case kMessageCrcFailed: return "MESSAGE_CRC_FAILED";
        case kBufferOverflow: return "BUFFER_OVERFLOW";
        default: return "UNKNOWN_ERROR";
    }
}

Bytes MessageStream::frame(const std::uint8_t* payload, std::size_t size, bool enable_crc) {
    // The length field is 32 bits; a longer payload would desynchronise the stream.
    if (size > 0xFFFFFFFFu) throw Error("'I' format requires 0 <= number <= 4294967295");
    const std::size_t header = enable_crc ? 8 : 4;
    Bytes out(header + size + (enable_crc ? 4 : 0));
    put_u32(out.data(), static_cast<std::uint32_t>(size));
    if (enable_crc) put_u32(out.data() + 4, crc32(out.data(), 4));
    if (size) std::memcpy(out.data() + header, payload, size);
    if (enable_crc) put_u32(out.data() + header + size, crc32(payload, size));
    return out;
}

Bytes MessageStream::error_packet(std::uint8_t code, bool enable_crc) {
    const std::uint8_t payload[5] = {0xEE, 0xEE, 0xEE, 0xEE, code};
    return frame(payload, sizeof payload, enable_crc);
}

Bytes MessageStream::protocol_message(std::string_view text) {
    Bytes out(8 + text.size());
    put_u32(out.data(), kProtocolHeader);
    put_u32(out.data() + 4, static_cast<std::uint32_t>(text.size()));
    std::memcpy(out.data() + 8, text.data(), text.size());
    return out;
}

MessageStream::MessageStream(Executor ex, ReadWriteInterface& reader_writer, std::size_t max_buffer_size,
                             bool enable_crc)
    : ex_(std::move(ex)), reader_writer_(reader_writer), max_buffer_size_(max_buffer_size), enable_crc_(enable_crc) {}

MessageStream::~MessageStream() {
    receive_task_.cancel();
    send_task_.cancel();
}

// ---- buffer ----

std::uint8_t* MessageStream::prepare_read(std::size_t n) {
    if (start_ > 0 && start_ >= end_ / 2) {
        std::memmove(buffer_.data(), buffer_.data() + start_, end_ - start_);
        end_ -= start_;
        start_ = 0;
    }
    if (buffer_.size() < end_ + n) buffer_.resize(end_ + n);
    read_pending_ = true;
    return buffer_.data() + end_;
}

void MessageStream::commit_read(std::size_t got) {
    read_pending_ = false;
    end_ += got;
}

void MessageStream::consume(std::size_t n) {
    start_ += n;
    if (start_ >= end_) clear_buffer();
}

void MessageStream::clear_buffer() {
    // While a read is writing at end_ the storage must stay where it is: just drop what is before.
    if (read_pending_) {
        start_ = end_;
        return;
    }
    start_ = end_ = 0;
}

// ---- receiving ----

void MessageStream::start_receiving() {
    if (receive_task_.valid()) return;
    receive_task_ = spawn(ex_, _receive_loop());
}

void MessageStream::stop_receiving() {
    if (!receive_task_.valid()) return;
    receive_task_.cancel();
    receive_task_ = {};
}

awaitable<void> MessageStream::_receive_loop() {
    std::exception_ptr failure;
    try {
        for (;;) {
            const std::size_t n = next_read_size();
            std::uint8_t* into = prepare_read(n);
            std::size_t got = 0;
            std::exception_ptr read_failure;
            try {
                got = co_await reader_writer_.read_into(into, n);
            } catch (...) {
                read_failure = std::current_exception();
            }
            commit_read(got);
            if (read_failure) std::rethrow_exception(read_failure);
            if (got == 0) break;
            co_await _process_buffer();
        }
    } catch (...) {
        failure = std::current_exception();
    }
    const auto state = co_await asio::this_coro::cancellation_state;
    const bool cancelled = cancel_requested(state);
    if (failure && !cancelled) console::line("[MessageStream] Error in receive loop: " + describe(failure));
    co_return;
}

std::size_t MessageStream::next_read_size() const {
    // Between frames reads are 4096 bytes. While a large payload assembles, ask for the rest of
    // that frame (at least 4096, at most 1 MiB), so a 50 MiB frame takes 50 reads instead of
    // 12800 and the bytes parsed stay exactly the same.
    if (!expected_length_ || protocol_mode_) return kReadSize;
    const std::size_t need = std::size_t(*expected_length_) + (enable_crc_ ? 4 : 0);
    const std::size_t missing = need > buffered() ? need - buffered() : 0;
    return std::clamp(missing, kReadSize, kMaxReadSize);
}

bool MessageStream::_is_error_packet(const std::uint8_t* data, std::size_t size) const {
    return size == 5 && read_u32(data) == kErrorHeader;
}

awaitable<void> MessageStream::_process_buffer() {
    if (buffered() > max_buffer_size_) {
        console::line("Buffer size: " + std::to_string(buffered()) + " exceeds maximum allowed limit");
        co_await _send_error("BUFFER_OVERFLOW");
        reset();
        co_return;
    }
    while (buffered() > 0) {
        if (protocol_mode_) {
            if (buffered() < 8) co_return;
            if (read_u32(head()) != kProtocolHeader) {
                console::line("[MessageStream] Dropping non-protocol data in protocol mode");
                clear_buffer();
                co_return;
            }
            const std::uint64_t n = read_u32(head() + 4);
            if (buffered() < 8 + n) co_return;
            Bytes text(head() + 8, head() + 8 + n);
            consume(8 + n);
            // Accepted or not, this read's processing ends here.
            _handle_protocol_message(text.data(), text.size());
            co_return;
        }

        if (!expected_length_) {
            const std::size_t header = enable_crc_ ? 8 : 4;
            if (buffered() < header) co_return;
            const std::uint32_t length = read_u32(head());
            if (enable_crc_) {
                const std::uint32_t expected = read_u32(head() + 4);
                const std::uint32_t calculated = crc32(head(), 4);
                if (expected != calculated) {
                    console::line("[MessageStream] Length header CRC check failed: expected " + std::to_string(expected) +
                                  ", got " + std::to_string(calculated));
                    co_await _send_error("LENGTH_CRC_FAILED");
                    reset();
                    co_return;
                }
            }
            if (length > max_buffer_size_) {
                console::line("[MessageStream] Invalid length header: " + std::to_string(length));
                // No code exists for this case; without a notice the peer would never send the
                // RESET_CONFIRM this end now waits for. BUFFER_OVERFLOW is the nearest meaning.
                co_await _send_error("BUFFER_OVERFLOW");
                reset();
                co_return;
            }
            expected_length_ = length;
            consume(header);
            // Room for the whole frame up front: a large payload then arrives without re-copying.
            const std::size_t need = std::size_t(length) + (enable_crc_ ? 4 : 0);
            if (buffered() < need) {
                if (start_ > 0) {
                    std::memmove(buffer_.data(), buffer_.data() + start_, end_ - start_);
                    end_ -= start_;
                    start_ = 0;
                }
                buffer_.reserve(need + kReadSize);  // the last read may ask for a little more
                advise_huge_pages(buffer_.data(), buffer_.capacity());
            }
        }

        const std::size_t length = *expected_length_;
        const std::size_t crc_size = enable_crc_ ? 4 : 0;
        if (buffered() < length + crc_size) co_return;

        if (_is_error_packet(head(), length)) {
            console::line("Received error packet: " + error_name(head()[4]));
            reset();
            co_await _send_reset_confirm();
            protocol_mode_ = false;
            clear_buffer();
            expected_length_.reset();
            co_return;
        }

        if (enable_crc_) {
            const std::uint32_t message_crc = read_u32(head() + length);
            const std::uint32_t calculated = crc32(head(), length);
            if (message_crc != calculated) {
                console::line("[MessageStream] Message CRC check failed: expected " + std::to_string(message_crc) +
                              ", got " + std::to_string(calculated));
                co_await _send_error("MESSAGE_CRC_FAILED");
            }
        }

        Bytes payload;
        if (start_ == 0 && end_ == length + crc_size && length >= kReadSize) {
            payload = std::move(buffer_);  // the common large-frame case: no copy
            payload.resize(length);
            buffer_ = Bytes();
            clear_buffer();
        } else {
            payload.assign(head(), head() + length);
            consume(length + crc_size);
        }
        expected_length_.reset();
        if (on_message) {
            auto callback = on_message;  // destroy() may clear the member while we wait
            co_await callback(std::move(payload));
        }
    }
    co_return;
}

bool MessageStream::_handle_protocol_message(const std::uint8_t* data, std::size_t size) {
    if (size > 50) return false;
    std::string_view text(reinterpret_cast<const char*>(data), size);
    if (!is_valid_utf8(text)) return false;
    if (strip(text) != "RESET_CONFIRM") return false;
    console::line("Received reset confirmation");
    protocol_mode_ = false;
    clear_buffer();
    expected_length_.reset();
    return true;
}

// ---- sending ----

awaitable<void> MessageStream::send(Bytes data) {
    auto done = std::make_shared<Completion<void>>();
    send_queue_.push_back(Pending{std::move(data), done});
    send_wakeup_.notify_one();
    if (!send_task_.valid() || send_task_.done()) send_task_ = spawn(ex_, _send_loop(send_generation_));
    co_await done->wait();
}

awaitable<void> MessageStream::_send_loop(std::uint64_t generation) {
    for (;;) {
        while (send_queue_.empty()) {
            const auto r = co_await send_wakeup_.wait();
            if (r == WaitResult::cancelled) throw_cancelled();
            if (generation != send_generation_) co_return;
        }
        if (generation != send_generation_) co_return;
        Pending item = std::move(send_queue_.front());
        send_queue_.pop_front();
        in_flight_ = item.done;
        std::exception_ptr failure;
        try {
            co_await _send_internal(frame(item.data, enable_crc_));
        } catch (...) {
            failure = std::current_exception();
        }
        if (generation != send_generation_) co_return;  // reset or destroy already failed it
        in_flight_.reset();
        const auto state = co_await asio::this_coro::cancellation_state;
        const bool cancelled = cancel_requested(state);
        if (failure && cancelled) std::rethrow_exception(failure);
        if (failure) {
            item.done->set_exception(failure);
        } else {
            item.done->set_value();
        }
    }
}

awaitable<void> MessageStream::_send_internal(Bytes frame) { co_await reader_writer_.write(std::move(frame)); }

awaitable<void> MessageStream::_send_protocol_message(std::string message) {
    std::exception_ptr failure;
    try {
        co_await reader_writer_.write(protocol_message(message));
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        const auto state = co_await asio::this_coro::cancellation_state;
        const bool cancelled = cancel_requested(state);
        if (cancelled) std::rethrow_exception(failure);
        console::line("Failed to send protocol message '" + message + "': " + describe(failure));
    }
}

awaitable<void> MessageStream::_send_error(std::string_view error_type) {
    std::exception_ptr failure;
    try {
        co_await _send_internal(error_packet(error_code(error_type), enable_crc_));
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        const auto state = co_await asio::this_coro::cancellation_state;
        const bool cancelled = cancel_requested(state);
        if (cancelled) std::rethrow_exception(failure);
        console::line("Failed to send error packet: " + describe(failure));
    }
}

awaitable<void> MessageStream::_send_reset_confirm() { co_await _send_protocol_message("RESET_CONFIRM"); }

void MessageStream::stop_send_loop(const char* reason) {
    ++send_generation_;
    send_task_.cancel();
    send_task_ = {};
    auto error = std::make_exception_ptr(Error(reason));
    if (in_flight_) {
        in_flight_->set_exception(error);
        in_flight_.reset();
    }
    while (!send_queue_.empty()) {
        send_queue_.front().done->set_exception(error);
        send_queue_.pop_front();
    }
}

void MessageStream::reset() {
    console::line("[MessageStream] Resetting stream state");
    clear_buffer();
    expected_length_.reset();
    protocol_mode_ = true;
    stop_send_loop("Send operation cancelled due to reset");
    console::line("[MessageStream] Stream state reset complete");
}

void MessageStream::destroy() {
    stop_receiving();
    stop_send_loop("MessageStream destroyed");
    clear_buffer();
    expected_length_.reset();
    on_message = nullptr;
    console::line("[MessageStream] Destroyed");
}

}  // namespace ns
