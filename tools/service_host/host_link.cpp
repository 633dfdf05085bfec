/*
 * Serves one peer on a Unix socket and lets ordinary threads drive and observe it. A private
 * thread runs the io_context and owns the layers: client, inbox, message stream and RPC. Bytes
 * flow from read_pump into the inbox, the stream cuts them into payloads, and deliver records each
 * one before the RPC layer handles it. Public calls reach that thread through on_loop, sync or a
 * post, while results come back through records guarded by mutex_ and announced on changed_.
 * Accept a peer before sending, since the layers do not exist until then.
 */
#include "service_host/host_link.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <deque>
#include <future>

#include <boost/system/system_error.hpp>

#include "link/frame_encoder.hpp"

namespace ns::host {

namespace {

// Carries a coroutine's outcome to a thread waiting on the future. The promise is shared because
// that thread may give up and leave while the body still runs.
template <class T>
awaitable<void> fulfil(awaitable<T> body, std::shared_ptr<std::promise<T>> promise) {
    std::exception_ptr failure;
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(body);
            promise->set_value();
        } else {
            T value = co_await std::move(body);
            promise->set_value(std::move(value));
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) promise->set_exception(failure);
    co_return;
}

Json request_content(std::string_view method, const Json& params) {
    Json content = Json::object();
    content["method"] = std::string(method);
    content["params"] = params;
    return content;
}

}  // namespace

// A payload that is no longer than the header has no body and gives an empty string.
std::string Message::body() const {
    return payload.size() > HEADER_SIZE ? std::string(payload.begin() + HEADER_SIZE, payload.end())
                                        : std::string();
}

Bytes request_payload(const UuidBytes& id, std::string_view method, const Json& params) {
    return encode_message(RpcTypes::REQUEST, RpcContentTypes::JSON, id, request_content(method, params));
}

// Unlike request_payload, this includes the framing, so the bytes are ready for the wire as they
// are.
Bytes request_frame(const UuidBytes& id, std::string_view method, const Json& params) {
    return FrameEncoder::frame(request_payload(id, method, params));
}

Bytes binary_request_payload(const UuidBytes& id, std::string_view method, const Json& params,
                             const Bytes& data) {
    return encode_message(RpcTypes::REQUEST, RpcContentTypes::BINARY, id,
                          encode_binary_request(method, params, data));
}

// Sits between the socket and our frame stream: the read pump fills it, the stream drains it,
// and a pause keeps what arrived from the stream. An empty chunk marks the end of the stream.
class HostLink::Inbox : public ReadWriteInterface {
public:
    explicit Inbox(NamedPipeClient& client) : client_(client) {}

    // Returns at most one chunk and never joins two. A 10-byte chunk read with n = 4 comes out as
    // 4, 4 and 2 bytes. An empty chunk always fits, so it is returned as the end of the stream.
    awaitable<Bytes> read(std::size_t n) override {
        // push and set_paused wake every waiter, so both conditions are tested again after each
        // wake.
        while (paused || chunks_.empty()) {
            const auto r = co_await wake_.wait();
            if (r == WaitResult::cancelled) throw_cancelled();
        }
        Bytes& front = chunks_.front();
        if (front.size() <= n) {
            Bytes all = std::move(front);
            chunks_.pop_front();
            co_return all;
        }
        Bytes part(front.begin(), front.begin() + static_cast<std::ptrdiff_t>(n));
        front.erase(front.begin(), front.begin() + static_cast<std::ptrdiff_t>(n));
        co_return part;
    }

    // Writes go straight to the client, so a pause affects only the incoming side.
    std::uint64_t write_some_now(const WriteUnit& unit, std::uint64_t from) override {
        return client_.write_some_now(unit, from);
    }
    awaitable<std::uint64_t> write_some(const WriteUnit& unit, std::uint64_t from) override {
        co_return co_await client_.write_some(unit, from);
    }

    // Also accepts chunks while paused. They queue without a limit until delivery resumes.
    void push(Bytes chunk) {
        chunks_.push_back(std::move(chunk));
        wake_.notify_all();
    }
    void set_paused(bool p) {
        paused = p;
        wake_.notify_all();
    }

    bool paused = false;

private:
    NamedPipeClient& client_;
    std::deque<Bytes> chunks_;
    WaitQueue wake_;
};

// The thread starts last, once the socket is listening. A failure before that throws with no
// thread left to join, and a peer may connect as soon as the constructor returns.
HostLink::HostLink(std::string socket_path, Recording recording)
    : path_(std::move(socket_path)),
      recording_(recording),
      work_(asio::make_work_guard(io_)),
      acceptor_(io_),
      tasks_(io_.get_executor()) {
    // A socket file left over from an earlier run would make bind fail, so it is removed first.
    try {
        ::unlink(path_.c_str());
        asio::local::stream_protocol::endpoint endpoint(path_);
        acceptor_.open(endpoint.protocol());
        acceptor_.bind(endpoint);
        acceptor_.listen();
    } catch (const boost::system::system_error& e) {
        throw Error("cannot serve " + path_ + ": " + e.code().message());
    }
    thread_ = std::thread([this] { thread_main(); });
}

HostLink::~HostLink() {
    // Spawned directly and not through tasks_, because shutdown_async joins tasks_ and would
    // otherwise wait for itself. The join below means the link must not be destroyed on its own
    // thread, for instance from a callback.
    asio::post(io_, [this] { spawn(io_.get_executor(), shutdown_async()); });
    thread_.join();
    ::unlink(path_.c_str());
}

// Ends what the link started, then the link's own layers, each joining its tasks.
awaitable<void> HostLink::shutdown_async() {
    boost::system::error_code ignored;
    acceptor_.close(ignored);
    tasks_.cancel_all();
    co_await tasks_.join();
    // The RPC layer is built on the stream, so it stops first.
    if (rpc_) co_await rpc_->shutdown();
    if (stream_) co_await stream_->shutdown();
    // Set last, because thread_main leaves its loop once it sees this.
    stop_ = true;
}

void HostLink::thread_main() {
    // One handler at a time, so stop_ is looked at after each. The work guard keeps run_one
    // waiting while the link is idle instead of returning 0.
    while (!stop_ && io_.run_one() > 0) {
    }
    io_.poll();  // lets the shutdown task itself finish
    // Every layer joined its own tasks; anything left was started outside them.
    auto& tasks = asio::use_service<TaskRegistry>(io_);
    if (tasks.size() > 0) {
        std::fprintf(stderr, "service_host: cancelling %zu task(s) left at close\n", tasks.size());
        tasks.cancel_all();
        // Bounded, so a task that ignores its cancellation delays closing by about five seconds
        // and no more.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (tasks.size() > 0 && std::chrono::steady_clock::now() < deadline)
            io_.run_one_for(milliseconds(20));
    }
    // The reverse of the order in accept_async, since each layer refers to the one beneath it.
    rpc_.reset();
    stream_.reset();
    inbox_.reset();
    client_.reset();
    work_.reset();
    // Runs handlers the destroyed layers left behind. With the work guard gone, it returns as soon
    // as none remain, and after one second at the latest.
    io_.run_for(std::chrono::seconds(1));
}

// Runs the coroutine from make() on the loop thread and blocks the caller for its result or its
// exception. Running out of time throws but does not cancel the coroutine, so a send that timed
// out may still go out. Do not call it from the loop thread, which includes on_message and on_end:
// the wait would block the very thread that has to do the work.
template <class T, class Make>
T HostLink::on_loop(Make make, milliseconds limit) {
    auto promise = std::make_shared<std::promise<T>>();
    auto future = promise->get_future();
    asio::post(
        io_, [this, make = std::move(make), promise]() mutable { tasks_.spawn(fulfil<T>(make(), promise)); });
    if (future.wait_for(limit) != std::future_status::ready) throw Error("timed out");
    return future.get();
}

// One accept stays pending across calls, so a peer that connects just as a wait runs out is
// still found by the next call.
bool HostLink::accept(milliseconds limit) {
    std::unique_lock lock(mutex_);
    // accepting_ stays set after a success, so a link takes one peer in its lifetime.
    if (!accepting_ && !connected_) {
        accepting_ = true;
        asio::post(io_, [this] { tasks_.spawn(accept_async()); });
    }
    return changed_.wait_for(lock, limit, [&] { return connected_.load(); });
}

awaitable<void> HostLink::accept_async() {
    Socket socket(io_);
    std::exception_ptr failure;
    try {
        socket = co_await acceptor_.async_accept(asio::use_awaitable);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        std::lock_guard lock(mutex_);
        accepting_ = false;  // a later accept() tries again
        co_return;
    }
    auto ex = io_.get_executor();
    // Built from the bottom up, as each layer takes a reference to the one before.
    client_ = std::make_unique<NamedPipeClient>(std::move(socket), path_);
    inbox_ = std::make_unique<Inbox>(*client_);
    stream_ = std::make_unique<MessageStream>(ex, *inbox_);
    rpc_ = std::make_unique<RpcProtocol>(ex, *stream_);
    // We look at every payload first, then the RPC layer handles it as usual.
    stream_->on_message = [this](Bytes payload) { return deliver(std::move(payload)); };
    tasks_.spawn(read_pump());
    // Comes after on_message is set, so the first payload already goes through deliver.
    stream_->start_receiving();
    {
        // Set under the mutex so that a thread in accept() cannot miss the change between testing
        // the flag and going to sleep.
        std::lock_guard lock(mutex_);
        connected_ = true;
    }
    changed_.notify_all();
}

// Moves bytes from the socket to the inbox until the end of the stream. The end is signalled by an
// empty chunk, which is pushed too so that the stream sees it.
awaitable<void> HostLink::read_pump() {
    for (;;) {
        // Checked only between reads: a read already under way when the pause begins still
        // delivers its chunk.
        while (reading_paused_) {
            const auto r = co_await reading_resumed_.wait();
            if (r == WaitResult::cancelled) throw_cancelled();
        }
        Bytes chunk;
        std::exception_ptr failure;
        try {
            chunk = co_await client_->read(65536);
        } catch (...) {
            failure = std::current_exception();
        }
        // A read error is treated like an orderly end.
        if (failure) chunk.clear();
        // Recorded before the push, so wire() holds the bytes even while delivery is paused.
        if (recording_ == Recording::all) {
            {
                std::lock_guard lock(mutex_);
                wire_.insert(wire_.end(), chunk.begin(), chunk.end());
            }
            changed_.notify_all();
        }
        // Must be worked out before the move below empties the chunk.
        const bool end = chunk.empty();
        inbox_->push(std::move(chunk));
        if (end) {
            record_end();
            co_return;
        }
    }
}

// Both the read pump and close_async may get here. The flag lets the first one through, so on_end
// runs once. It is called without the mutex, which lets it use closed() or messages().
void HostLink::record_end() {
    {
        std::lock_guard lock(mutex_);
        if (ended_) return;
        ended_ = true;
    }
    changed_.notify_all();
    if (on_end) {
        try {
            on_end();
        } catch (...) {
            // An observer's fault must not end the link's thread.
        }
    }
}

awaitable<void> HostLink::deliver(Bytes payload) {
    Message m;
    m.at = std::chrono::steady_clock::now();
    if (auto decoded = decode_message(payload)) {
        m.decoded = true;
        m.type = decoded->type;
        m.content_type = decoded->content_type;
        m.id = decoded->id;
        m.content = std::move(decoded->content);
    } else if (payload.size() >= HEADER_SIZE) {
        // A payload that does not decode but is long enough still shows its header: type in byte
        // 0, content type in byte 1, id in bytes 2 to 17. decoded stays false to tell the two
        // cases apart.
        m.type = payload[0];
        m.content_type = payload[1];
        std::memcpy(m.id.data(), payload.data() + 2, 16);
    }
    m.payload = payload;
    const bool keep = recording_ == Recording::all;
    if (keep) {
        std::lock_guard lock(mutex_);
        // The index the message will have in messages_. It holds because nothing else appends and
        // this coroutine does not suspend before the push_back.
        m.seq = messages_.size();
    }
    // Runs on the loop thread, outside the mutex and before the message is stored, so the observer
    // may call messages() but will not find this one there yet.
    if (on_message) {
        try {
            on_message(m);
        } catch (...) {
            // An observer's fault must not end the link.
        }
    }
    if (keep) {
        {
            std::lock_guard lock(mutex_);
            messages_.push_back(std::move(m));
        }
        changed_.notify_all();
    }
    // Last, so the message is on record before the RPC layer acts on it. The record holds its own
    // copy, which is why the payload can be moved here.
    co_await rpc_->handle_message(std::move(payload));
}

// ---- sending ----

awaitable<void> HostLink::send_payload_async(Bytes payload) {
    // The stream exists only once a peer has been accepted.
    if (!stream_) throw Error("not connected");
    co_await stream_->send(std::move(payload));
}

awaitable<void> HostLink::send_raw_async(Bytes bytes) {
    if (!stream_) throw Error("not connected");
    // Through the stream, its one writer: raw bytes never land inside a frame.
    const auto done = stream_->submit(WriteUnit{std::move(bytes), {}, {}, {}});
    // Without a completion object there is nothing to wait for.
    if (done) co_await done->wait();
}

void HostLink::send_payload(Bytes payload, milliseconds limit) {
    on_loop<void>([this, p = std::move(payload)]() mutable { return send_payload_async(std::move(p)); },
                  limit);
}

void HostLink::send_raw(Bytes bytes, milliseconds limit) {
    on_loop<void>([this, b = std::move(bytes)]() mutable { return send_raw_async(std::move(b)); }, limit);
}

// Returns at once and does not wait for the send. `done` runs later on the loop thread with a null
// pointer on success or the failure otherwise, so it must not call the blocking methods of this
// link.
void HostLink::post_payload(Bytes payload, std::function<void(std::exception_ptr)> done) {
    asio::post(io_, [this, p = std::move(payload), done = std::move(done)]() mutable {
        tasks_.spawn(send_then_(std::move(p), std::move(done)));
    });
}

awaitable<void> HostLink::send_then_(Bytes payload, std::function<void(std::exception_ptr)> done) {
    std::exception_ptr failure;
    try {
        co_await send_payload_async(std::move(payload));
    } catch (...) {
        failure = std::current_exception();
    }
    if (done) {
        try {
            done(failure);
        } catch (...) {
            // The caller's fault stays with the caller.
        }
    }
}

// Returns once the request is sent, not once it is answered. Pass the same id to wait_reply for
// the answer.
void HostLink::request(const UuidBytes& id, std::string_view method, const Json& params) {
    send_payload(request_payload(id, method, params));
}

UuidBytes HostLink::request(std::string_view method, const Json& params) {
    const UuidBytes id = uuid4();
    request(id, method, params);
    return id;
}

UuidBytes HostLink::request_binary(std::string_view method, const Json& params, const Bytes& data) {
    const UuidBytes id = uuid4();
    send_payload(binary_request_payload(id, method, params, data));
    return id;
}

void HostLink::send_message(std::uint8_t type, std::uint8_t content_type, const UuidBytes& id,
                            const Content& content) {
    send_payload(encode_message(type, content_type, id, content));
}

void HostLink::send_error_packet(std::uint8_t code, bool damage_crc) {
    Bytes packet = FrameEncoder::error_packet(code);
    // Inverts all eight bits of the last byte, so 0x3C becomes 0xC3 and the byte is sure to
    // differ.
    if (damage_crc) packet.back() ^= 0xFF;
    on_loop<void>(
        [this, packet = std::move(packet)]() mutable {
            // on_loop calls this lambda on the loop thread, so the reset happens there and before
            // the send begins.
            if (stream_) stream_->reset();
            return send_raw_async(std::move(packet));
        },
        kSendLimit);
}

// The counterpart of on_loop for plain functions that finish at once. It waits without a limit, so
// calling it from the loop thread would hang for good.
template <class F>
auto HostLink::sync(F fn) {
    using R = decltype(fn());
    auto promise = std::make_shared<std::promise<R>>();
    auto future = promise->get_future();
    asio::post(io_, [fn = std::move(fn), promise]() mutable {
        if constexpr (std::is_void_v<R>) {
            fn();
            promise->set_value();
        } else {
            promise->set_value(fn());
        }
    });
    return future.get();
}

// Holds bytes back from the stream while the pump goes on reading and recording them. It does
// nothing before a peer is accepted, as there is no inbox yet.
void HostLink::pause_delivery() {
    sync([this] {
        if (inbox_) inbox_->set_paused(true);
    });
}

void HostLink::resume_delivery() {
    sync([this] {
        if (inbox_) inbox_->set_paused(false);
    });
}

// Stops taking bytes from the socket itself, so a peer that keeps writing eventually finds its
// buffers full. The flag belongs to the link, so it can be set before a peer connects.
void HostLink::pause_reading() {
    sync([this] { reading_paused_ = true; });
}

void HostLink::resume_reading() {
    sync([this] {
        reading_paused_ = false;
        reading_resumed_.notify_all();
    });
}

bool HostLink::protocol_mode() {
    return sync([this] { return stream_ && stream_->protocol_mode(); });
}

awaitable<void> HostLink::close_async() {
    if (client_) co_await client_->close();
    // Marks the end here without waiting for the pump to notice the closed socket.
    record_end();
    co_return;
}

void HostLink::close() {
    on_loop<void>([this] { return close_async(); }, kSendLimit);
}

// ---- receiving ----

bool HostLink::closed() const {
    std::lock_guard lock(mutex_);
    return ended_;
}

bool HostLink::wait_closed(milliseconds limit) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return ended_; });
}

// Looks at messages already recorded as well as new ones, and returns a copy, or nothing when time
// runs out. It relies on Recording::all, as deliver stores nothing otherwise. `match` runs with
// mutex_ held, so it must not call methods of the link that lock it.
std::optional<Message> HostLink::wait_message(const std::function<bool(const Message&)>& match,
                                              milliseconds limit) const {
    std::unique_lock lock(mutex_);
    // Kept across wake-ups so that each message is tested once: after three misses, a fourth
    // arrival is tested alone.
    std::size_t seen = 0;
    std::optional<Message> found;
    changed_.wait_for(lock, limit, [&] {
        for (; seen < messages_.size(); ++seen) {
            if (match(messages_[seen])) {
                found = messages_[seen];
                return true;
            }
        }
        return false;
    });
    return found;
}

std::optional<Message> HostLink::wait_reply(const UuidBytes& id, milliseconds limit) const {
    return wait_message([&](const Message& m) { return m.type == RpcTypes::RESPONSE && m.id == id; }, limit);
}

std::vector<Message> HostLink::messages() const {
    std::lock_guard lock(mutex_);
    return messages_;
}

// `match` runs under the mutex here too.
std::size_t HostLink::count(const std::function<bool(const Message&)>& match) const {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(std::count_if(messages_.begin(), messages_.end(), match));
}

std::vector<Message> HostLink::replies_to(const UuidBytes& id) const {
    std::lock_guard lock(mutex_);
    std::vector<Message> out;
    for (const auto& m : messages_)
        if (m.type == RpcTypes::RESPONSE && m.id == id) out.push_back(m);
    return out;
}

// A copy, so the caller can inspect it while the pump keeps appending.
Bytes HostLink::wire() const {
    std::lock_guard lock(mutex_);
    return wire_;
}

// `match` gets everything received so far on each wake, not just the new chunk, so a pattern split
// over two reads is still found.
bool HostLink::wait_wire(const std::function<bool(const Bytes&)>& match, milliseconds limit) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return match(wire_); });
}

}  // namespace ns::host
