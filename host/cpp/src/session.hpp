#pragma once
// One link to the service, framed and checked by the link's own FrameDecoder and FrameEncoder,
// with the reset handshake as a host must answer it: the service's error packet (any code)
// empties our receive buffer, gives up our unsent messages and is answered "RESET_CONFIRM"; damage
// we find ourselves is reported with an error packet, after which the service's "RESET_CONFIRM" is
// read as a protocol message. Each RPC message is decoded once and handed on with its content
// moved, never copied; nothing is recorded.
//
// Threads: a reader thread (the link's thread: every event below runs on it) and a writer thread
// that writes one unit at a time, error packets and "RESET_CONFIRM" ahead of queued frames.
// send() and close() may be called from any thread.
#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "endpoint.hpp"
#include "link/frame_decoder.hpp"
#include "link/rpc_message.hpp"

namespace native_service::detail {

// The receive side with no I/O: the link's FrameDecoder, and before it parses, the two things a
// host reads otherwise than the service's stream does. After its own MESSAGE_CRC_FAILED (the
// answer to a damaged frame) the service's "RESET_CONFIRM" is due, and is read between frames as
// a protocol message rather than as a damaged length header; and while it waits for
// "RESET_CONFIRM" an error packet from the service is taken (both ends found damage at once: two
// ends waiting would wait for ever).
class LinkReader {
public:
    static constexpr std::size_t kMaxBufferSize = 52428800;

    explicit LinkReader(std::size_t max_buffer_size = kMaxBufferSize, bool enable_crc = true)
        : decoder_(max_buffer_size, enable_crc) {}

    std::uint8_t* prepare(std::size_t n) { return decoder_.prepare(n); }
    void commit(std::size_t got) { decoder_.commit(got); }
    void feed(const std::uint8_t* data, std::size_t size) { decoder_.feed(data, size); }
    std::size_t read_size() const { return decoder_.read_size(); }

    // The next event, applied already (see FrameDecoder); need_more until more bytes arrive.
    ns::FrameDecoder::Event next();

    // A JSON or TEXT payload's storage back, for a later large frame.
    void recycle(ns::Bytes storage) { decoder_.recycle(std::move(storage)); }
    void enter_protocol_mode() { decoder_.enter_protocol_mode(); }
    bool protocol_mode() const { return decoder_.protocol_mode(); }
    std::size_t unconsumed() const { return decoder_.unconsumed(); }

private:
    bool look_ahead();  // true: hold what is buffered until more arrives

    ns::FrameDecoder decoder_;
    bool confirm_due_ = false;
};

struct SessionEvents {
    std::function<void(ns::RpcMessage message)> message;
    // A payload that failed its CRC (reported to the service), or that does not decode.
    std::function<void(const ns::Bytes& payload, bool crc_failed)> undecodable;
    std::function<void()> ended;
    // The frame stream's diagnostic lines.
    std::function<void(const std::string& line)> log;
};

class Session {
public:
    // The service takes frames up to its receive limit; one more read of what follows must fit too.
    static constexpr std::size_t kMaxPayload = 52428800 - 4 - 4096;
    static constexpr std::size_t kFrameHead = ns::FrameEncoder::frame_head(true);
    static constexpr std::size_t kFrameTail = ns::FrameEncoder::frame_tail(true);

    Session(std::unique_ptr<Connection> connection, SessionEvents events);
    // Closes the link and joins both threads (see join()).
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    void start();

    // `laid_out` holds kFrameHead unwritten bytes, the payload, kFrameTail unwritten bytes: the
    // frame is sealed where it lies. `done` runs once, on the writer thread (or at once here when
    // refused), with nothing once the frame was written, or the failure ("Send operation
    // cancelled due to reset" when the link was reset first).
    using Sent = std::function<void(std::exception_ptr failure)>;
    void send(ns::Bytes laid_out, Sent done);

    // Ends the link (the service then ends); queued sends fail. Idempotent.
    void close();
    // Waits for both threads to end, after close() or the end of the link. Not from the link's
    // own threads. (A session that was never started has none.)
    void join();
    bool ended() const;
    bool on_link_thread() const;

private:
    struct Unit {
        ns::Bytes bytes;
        Sent done;
    };

    void wait_started();
    void read_loop();
    void write_loop();
    void process();
    void reset_sends();
    void control(ns::Bytes unit);
    void log(const std::string& line);
    void end();

    std::unique_ptr<Connection> connection_;
    SessionEvents events_;
    LinkReader reader_;  // reader thread only

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Unit> frames_;
    std::deque<ns::Bytes> controls_;
    bool closed_ = false;
    bool ended_ = false;

    bool started_ = false;  // the threads wait for it: their IDs are known first
    std::thread reading_, writing_;
    std::atomic<std::thread::id> reading_id_{}, writing_id_{};
};

}  // namespace native_service::detail
