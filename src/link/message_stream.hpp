#pragma once
// Checksummed framing of the host link, with in-band error packets and the reset handshake.
// Event-loop thread only. Frames: u32 length, u32 CRC of the length, payload, u32 CRC of the
// payload (little-endian); error packets are frames with the payload EE EE EE EE <code>; the one
// protocol message, "RESET_CONFIRM", travels unframed after FF FF FF FF and a u32 length.
// FrameDecoder parses what arrives; the stream reads, prints, answers the decoder's events with
// error packets and "RESET_CONFIRM", resets, and runs the send queue.
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/completion.hpp"
#include "core/task.hpp"
#include "link/frame_decoder.hpp"
#include "link/frame_encoder.hpp"
#include "link/read_write_interface.hpp"
#include "link/receive_buffer.hpp"

namespace ns {

class MessageStream {
public:
    using MessageCallback = std::function<awaitable<void>(Bytes)>;

    static constexpr std::size_t kDefaultMaxBufferSize = 52428800;
    static constexpr std::size_t kReadSize = ReceiveBuffer::kReadSize;
    // The largest payload that a peer with the default limit always takes: beside it in that
    // peer's buffer stand the frame's CRC and, at worst, one read of the frame after it.
    static constexpr std::size_t kMaxPeerPayload = kDefaultMaxBufferSize - 4 - kReadSize;
    static constexpr std::size_t kMaxReadSize = ReceiveBuffer::kMaxReadSize;
    static constexpr std::uint32_t kProtocolHeader = FrameDecoder::kProtocolHeader;
    static constexpr std::uint32_t kErrorHeader = FrameDecoder::kErrorHeader;

    // Error codes by name (a name outside the table maps to 0) and names by code.
    static std::uint8_t error_code(std::string_view name) { return FrameDecoder::error_code(name); }
    static std::string error_name(std::uint8_t code) { return FrameDecoder::error_name(code); }

    MessageStream(Executor ex, ReadWriteInterface& reader_writer,
                  std::size_t max_buffer_size = kDefaultMaxBufferSize, bool enable_crc = true);
    ~MessageStream();
    MessageStream(const MessageStream&) = delete;
    MessageStream& operator=(const MessageStream&) = delete;

    // Each delivered payload is passed here and awaited before the next one is looked at.
    MessageCallback on_message;
    // For a layer that decodes the front of a large payload apart from its bulk: `split` says how
    // long that front is (see FrameDecoder::split_payload), and such a frame is passed to
    // `on_split` as its front and the rest, the rest in a buffer of its own (never moved).
    using SplitMessageCallback = std::function<awaitable<void>(Bytes head, Bytes rest)>;
    void split_large_payloads(FrameDecoder::PayloadSplit split, SplitMessageCallback on_split);
    // A delivered payload's storage, once the layer above is done with it: a later large frame
    // assembles in it. Returns what is not kept, for the caller to free. One that no frame has
    // taken for spare_kept is freed (off the loop), so an idle link holds no 50 MiB for ever.
    Bytes recycle(Bytes storage);
    std::chrono::steady_clock::duration spare_kept = std::chrono::seconds(10);
    // Bytes of storage held for the next large frame.
    std::size_t spare_bytes() const { return decoder_.buffer().spare_bytes(); }

    void start_receiving();
    void stop_receiving();
    // The recorded receive loop (invalid before start_receiving and after stop_receiving).
    Task<void> receive_task() const { return receive_task_; }

    // Completes once the frame has been written; fails with the write's error, "Send operation
    // cancelled due to reset" or "MessageStream destroyed".
    awaitable<void> send(Bytes data);
    // The one way a unit goes out: a sealed frame (FrameEncoder), whole in `front` or in parts
    // around a body or file (WriteUnit). Tried at once from the caller's own turn when nothing
    // is queued or in flight (null once it has left whole; what the transport did not take is
    // owed and written next, before anything else), else queued; the send's outcome to await
    // either way. A file goes from the file where the transport can, else it is read here
    // (failing without writing anything when the file no longer holds its bytes).
    std::shared_ptr<Completion<void>> submit(WriteUnit frame);
    // Whether a send now would be tried at once by its caller: nothing queued or in flight.
    bool can_send_now() const;
    // Waits, up to `limit`, until every unit queued or in flight has been written (or failed):
    // before the link is closed.
    awaitable<void> finish_sending(std::chrono::steady_clock::duration limit);

    void reset();
    void destroy();
    // Ends the receive and send loops (unfinished sends fail with "MessageStream destroyed") and
    // waits until every task the stream started has ended: after it, nothing the stream spawned
    // touches the stream, which may then go. Prints nothing.
    awaitable<void> shutdown();

    // Bytes of frames queued behind the one being written.
    std::size_t queued_bytes() const { return queued_bytes_; }
    // Bytes of frames sent and not yet written: queued, or in flight (partly taken by the
    // transport, the rest owed). What the peer is behind by, and what
    // holding its replies costs; error packets and "RESET_CONFIRM" are not counted.
    std::size_t waiting_bytes() const { return queued_bytes_ + handed_bytes_; }
    // The one mark for what a peer that stops reading may cost: the RPC layer starts no request
    // while waiting_bytes() is at or above it, until they fall below kSendLowWater (see
    // RpcProtocol), and the back-end forwarder starts no event. Well above one large reply (a
    // 1 MiB speech entry), far below what the service may hold.
    static constexpr std::size_t kSendHighWater = std::size_t(8) << 20;
    static constexpr std::size_t kSendLowWater = kSendHighWater / 2;
    // Called whenever waiting_bytes() falls: a write has ended, or a reset or destroy dropped the
    // queue. Must return at once.
    std::function<void()> on_drain;

    bool protocol_mode() const { return decoder_.protocol_mode(); }
    std::optional<std::uint32_t> expected_length() const { return decoder_.expected_length(); }
    std::size_t buffered() const { return decoder_.buffered(); }
    std::size_t max_buffer_size() const { return decoder_.max_buffer_size(); }
    bool enable_crc() const { return decoder_.enable_crc(); }
    const Executor& executor() const { return ex_; }

private:
    struct Pending {
        WriteUnit frame;  // sealed
        // Null once a reset or destroy has failed the send (its unit, if in flight, still leaves).
        std::shared_ptr<Completion<void>> done;
        bool counted;  // a send of the layer above (in waiting_bytes()), not an error packet or confirm
    };
    std::shared_ptr<Completion<void>> enqueue_(Pending item, bool control);
    void wake_send_loop_();

    // The protocol's documented names for these steps: _send_loop, _send_internal, _send_protocol_message,
    // _send_error, _send_reset_confirm, _receive_loop and _process_buffer. The parsing that
    // _process_buffer, _handle_protocol_message and _is_error_packet did is FrameDecoder's; what
    // _send_internal did is the send loop's.
    awaitable<void> send_loop_();
    awaitable<void> send_control_(WriteUnit bytes, std::string what);
    awaitable<void> send_protocol_message_(std::string message);
    awaitable<void> send_error_(std::string_view error_type);
    awaitable<void> send_reset_confirm_();
    awaitable<void> receive_loop_();
    awaitable<void> expire_spare_();
    // Acts on the decoder's events for the bytes of one read, in order, until it needs more.
    awaitable<void> process_buffer_();
    // Fails every send queued; the one in flight completes as its write ends, and error packets
    // and confirms waiting stay queued.
    void fail_sends_(const char* reason);
    void stop_send_loop_(const char* reason);
    // A unit handed to the transport has been written or failed.
    void written_(std::size_t size);
    void drained_();

    Executor ex_;
    ReadWriteInterface& reader_writer_;
    FrameDecoder decoder_;
    SplitMessageCallback on_split_message_;
    TaskGroup tasks_;  // the receive loop, the send loop and the spare keeper
    Task<void> receive_task_;
    Task<void> spare_keeper_;
    bool ending_ = false;  // shutdown() has begun

    std::deque<Pending> send_queue_;
    std::size_t queued_bytes_ = 0;
    // Of the unit in flight, when it is a counted send, until its write ends.
    std::size_t handed_bytes_ = 0;
    WaitQueue send_wakeup_;
    WaitQueue unit_ended_;
    // The one unit being written, and how much of it the transport has taken; nothing else starts
    // until it has left whole.
    std::optional<Pending> in_flight_;
    std::uint64_t taken_ = 0;
    bool tried_ = false;  // write_some_now() has had the unit: write_some() goes on from taken_
    Task<void> send_task_;
};

}  // namespace ns
