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
    // Closes the link and joins both threads. Not from the link's own threads.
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
    bool ended() const;
    bool on_link_thread() const;

private:
    struct Unit {
        ns::Bytes bytes;
        Sent done;
    };

    void read_loop();
    void write_loop();
    void process();
    // Before the decoder parses: reads "RESET_CONFIRM" as a protocol message after our own
    // MESSAGE_CRC_FAILED, and an error packet while we wait for "RESET_CONFIRM" (the service found
    // damage at the same time: two ends waiting would wait for ever).
    bool look_ahead();  // true: hold what is buffered until more arrives
    void reset_sends();
    void control(ns::Bytes unit);
    void log(const std::string& line);
    void end();

    std::unique_ptr<Connection> connection_;
    SessionEvents events_;
    ns::FrameDecoder decoder_;
    bool confirm_due_ = false;  // reader thread only

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Unit> frames_;
    std::deque<ns::Bytes> controls_;
    bool closed_ = false;
    bool ended_ = false;

    std::thread reader_, writer_;
};

}  // namespace native_service::detail
