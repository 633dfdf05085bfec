#pragma once
// The host end of the link, for tests and the service_host tool: serves a Unix socket, accepts one
// connection and runs our own frame stream and RPC layer over it from the other side. Everything
// received is recorded (the raw bytes, and each payload in arrival order) for callers on other
// threads; error packets from the peer are answered with RESET_CONFIRM by the frame stream.
//
// The link runs on a thread of its own. The public functions block and must not be called from
// that thread, except that `on_message` and `on_end` run on it and post_payload() may be called
// anywhere. The public library (include/native_service/host.hpp) runs over it without recording.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include "core/completion.hpp"
#include "link/message_stream.hpp"
#include "link/rpc_protocol.hpp"
#include "shell/unix_name_pipe.hpp"

namespace ns::host {

using std::chrono::milliseconds;

struct Message {
    std::size_t seq = 0;   // position among all payloads received
    bool decoded = false;  // false: a payload the RPC layer drops (short, bad JSON, unknown content type)
    std::uint8_t type = 0;
    std::uint8_t content_type = 0;
    UuidBytes id{};
    Content content;
    Bytes payload;  // the whole RPC message as received
    std::chrono::steady_clock::time_point at;

    // The content after the 18-byte header, as the bytes on the wire.
    std::string body() const;
    const Json* json() const { return std::get_if<Json>(&content); }
};

// {"method": method, "params": params} as a JSON REQUEST payload.
Bytes request_payload(const UuidBytes& id, std::string_view method, const Json& params);
// The same, framed with both CRCs.
Bytes request_frame(const UuidBytes& id, std::string_view method, const Json& params);
// A binary REQUEST payload.
Bytes binary_request_payload(const UuidBytes& id, std::string_view method, const Json& params,
                             const Bytes& data);

class HostLink {
public:
    // `all`: every byte and message received is kept for the waiting functions below. `none`:
    // nothing is kept (a long-lived host would grow without end); on_message sees everything.
    enum class Recording { all, none };

    // Binds and listens at `socket_path` (an old file there is removed); throws ns::Error.
    explicit HostLink(std::string socket_path, Recording recording = Recording::all);
    ~HostLink();
    HostLink(const HostLink&) = delete;
    HostLink& operator=(const HostLink&) = delete;

    const std::string& socket_path() const { return path_; }

    // Called on the link's thread for every payload received, before waiters see it.
    // Set it before accept().
    std::function<void(const Message&)> on_message;
    // Called once on the link's thread when the link ends, from either side. Set it before accept().
    std::function<void()> on_end;

    // Waits for the peer to connect and starts the link; false on time-out (the accept stays
    // pending, so a later call goes on waiting for the same peer).
    bool accept(milliseconds limit);
    bool connected() const { return connected_; }

    // Sending. Each returns once its bytes were handed to the socket and throws ns::Error on a
    // failure (for framed sends, also "Send operation cancelled due to reset") or after `limit`.
    static constexpr milliseconds kSendLimit{60000};
    UuidBytes request(std::string_view method, const Json& params = Json::array());
    void request(const UuidBytes& id, std::string_view method, const Json& params = Json::array());
    UuidBytes request_binary(std::string_view method, const Json& params, const Bytes& data);
    void send_message(std::uint8_t type, std::uint8_t content_type, const UuidBytes& id,
                      const Content& content);
    void send_payload(Bytes payload, milliseconds limit = kSendLimit);  // framed by the frame stream
    void send_raw(Bytes bytes, milliseconds limit = kSendLimit);        // straight to the socket
    // Queues the payload for the frame stream and returns at once; `done` runs on the link's
    // thread with the send's outcome (null on success). Sends keep the order of these calls.
    void post_payload(Bytes payload, std::function<void(std::exception_ptr)> done);
    bool on_link_thread() const { return std::this_thread::get_id() == thread_.get_id(); }
    // An error packet, after resetting our own stream so that the peer's RESET_CONFIRM is read
    // as a protocol message. `damage_crc` spoils its payload CRC.
    void send_error_packet(std::uint8_t code, bool damage_crc = false);

    // Holds back received bytes from our frame stream (they are still recorded as raw bytes)
    // until resume_delivery(): lets a test look at the peer while it waits for our answer.
    void pause_delivery();
    void resume_delivery();
    // Stops reading the socket at all (a read already under way still lands) until
    // resume_reading(): the peer's writes then back up as they would behind a busy host.
    void pause_reading();
    void resume_reading();
    bool protocol_mode();

    // Ends the link from our side.
    void close();
    // True once the peer has ended the link (or it was closed here).
    bool wait_closed(milliseconds limit) const;
    bool closed() const;

    // Receiving.
    std::optional<Message> wait_reply(const UuidBytes& id, milliseconds limit) const;
    std::optional<Message> wait_message(const std::function<bool(const Message&)>& match,
                                        milliseconds limit) const;
    std::vector<Message> messages() const;
    // How many received messages `match` accepts, without copying them (a poll over tens of
    // thousands of messages would otherwise hold up the receiver).
    std::size_t count(const std::function<bool(const Message&)>& match) const;
    std::vector<Message> replies_to(const UuidBytes& id) const;
    Bytes wire() const;  // every byte received, in order
    bool wait_wire(const std::function<bool(const Bytes&)>& match, milliseconds limit) const;

private:
    class Inbox;

    template <class T, class Make>
    T on_loop(Make make, milliseconds limit);
    template <class F>
    auto sync(F fn);  // runs fn on the link's thread and returns its value

    using Socket = asio::local::stream_protocol::socket;
    awaitable<void> accept_async();
    awaitable<void> read_pump();
    awaitable<void> deliver(Bytes payload);
    awaitable<void> send_payload_async(Bytes payload);
    awaitable<void> send_raw_async(Bytes bytes);
    awaitable<void> send_then_(Bytes payload, std::function<void(std::exception_ptr)> done);
    awaitable<void> close_async();
    awaitable<void> shutdown_async();
    void record_end();
    void thread_main();

    std::string path_;
    const Recording recording_;
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    asio::local::stream_protocol::acceptor acceptor_;
    TaskGroup tasks_;  // the accept, the read pump and the calls made through on_loop

    // Link objects; created, used and destroyed on the link's thread.
    std::unique_ptr<NamedPipeClient> client_;
    std::unique_ptr<Inbox> inbox_;
    std::unique_ptr<MessageStream> stream_;
    std::unique_ptr<RpcProtocol> rpc_;

    std::atomic<bool> connected_{false};
    bool stop_ = false;            // link thread only
    bool reading_paused_ = false;  // link thread only
    WaitQueue reading_resumed_;

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    Bytes wire_;
    std::vector<Message> messages_;
    bool ended_ = false;
    bool accepting_ = false;

    std::thread thread_;
};

}  // namespace ns::host
