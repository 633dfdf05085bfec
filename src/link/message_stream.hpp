#pragma once
// Checksummed framing of the host link, with in-band error packets and the reset handshake.
// Event-loop thread only. Frames: u32 length, u32 CRC of the length, payload, u32 CRC of the
// payload (little-endian); error packets are frames with the payload EE EE EE EE <code>; the one
// protocol message, "RESET_CONFIRM", travels unframed after FF FF FF FF and a u32 length.
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "core/completion.hpp"
#include "core/task.hpp"
#include "link/read_write_interface.hpp"

namespace ns {

class MessageStream {
public:
    using MessageCallback = std::function<awaitable<void>(Bytes)>;

    static constexpr std::size_t kDefaultMaxBufferSize = 52428800;
    static constexpr std::size_t kReadSize = 4096;
    static constexpr std::size_t kMaxReadSize = 1 << 20;
    static constexpr std::uint32_t kProtocolHeader = 0xFFFFFFFFu;
    static constexpr std::uint32_t kErrorHeader = 0xEEEEEEEEu;

    // Error codes by name (a name outside the table maps to 0) and names by code.
    static std::uint8_t error_code(std::string_view name);
    static std::string error_name(std::uint8_t code);

    MessageStream(Executor ex, ReadWriteInterface& reader_writer, std::size_t max_buffer_size = kDefaultMaxBufferSize,
                  bool enable_crc = true);
    ~MessageStream();
    MessageStream(const MessageStream&) = delete;
    MessageStream& operator=(const MessageStream&) = delete;

    // Each delivered payload is passed here and awaited before the next one is looked at.
    MessageCallback on_message;

    void start_receiving();
    void stop_receiving();
    // The recorded receive loop (invalid before start_receiving and after stop_receiving).
    Task<void> receive_task() const { return receive_task_; }

    // Completes once the frame has been written; fails with the write's error, "Send operation
    // cancelled due to reset" or "MessageStream destroyed".
    awaitable<void> send(Bytes data);

    void reset();
    void destroy();

    bool protocol_mode() const { return protocol_mode_; }
    std::optional<std::uint32_t> expected_length() const { return expected_length_; }
    std::size_t buffered() const { return end_ - start_; }
    std::size_t max_buffer_size() const { return max_buffer_size_; }
    bool enable_crc() const { return enable_crc_; }
    const Executor& executor() const { return ex_; }

    // Wire forms, shared with the other end of the link.
    static Bytes frame(const std::uint8_t* payload, std::size_t size, bool enable_crc = true);
    static Bytes frame(const Bytes& payload, bool enable_crc = true) {
        return frame(payload.data(), payload.size(), enable_crc);
    }
    static Bytes error_packet(std::uint8_t code, bool enable_crc = true);
    static Bytes protocol_message(std::string_view text);

private:
    struct Pending {
        Bytes data;
        std::shared_ptr<Completion<void>> done;
    };

    awaitable<void> _send_loop(std::uint64_t generation);
    awaitable<void> _send_internal(Bytes frame);
    awaitable<void> _send_protocol_message(std::string message);
    awaitable<void> _send_error(std::string_view error_type);
    awaitable<void> _send_reset_confirm();
    awaitable<void> _receive_loop();
    awaitable<void> _process_buffer();
    bool _handle_protocol_message(const std::uint8_t* data, std::size_t size);
    bool _is_error_packet(const std::uint8_t* data, std::size_t size) const;
    std::size_t next_read_size() const;

    void stop_send_loop(const char* reason);
    std::uint8_t* prepare_read(std::size_t n);
    void commit_read(std::size_t got);
    void consume(std::size_t n);
    void clear_buffer();
    const std::uint8_t* head() const { return buffer_.data() + start_; }

    Executor ex_;
    ReadWriteInterface& reader_writer_;
    // Received bytes live in buffer_[start_, end_): consuming advances start_, so a large frame
    // assembles in linear time. Reads land in place at end_; the room past end_ is kept between
    // reads so it is zero-filled once, not on every read.
    Bytes buffer_;
    std::size_t start_ = 0;
    std::size_t end_ = 0;
    bool read_pending_ = false;  // buffer_ must not move: a read is writing at end_
    std::optional<std::uint32_t> expected_length_;
    std::size_t max_buffer_size_;
    bool enable_crc_;
    Task<void> receive_task_;
    bool protocol_mode_ = false;

    std::deque<Pending> send_queue_;
    WaitQueue send_wakeup_;
    std::shared_ptr<Completion<void>> in_flight_;  // the send whose frame is being written
    Task<void> send_task_;
    std::uint64_t send_generation_ = 0;  // a stopped send loop sees a newer generation and leaves
};

}  // namespace ns
