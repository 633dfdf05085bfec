#include "shell/unix_name_pipe.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/write.hpp>

#include "core/errors.hpp"

namespace ns {

namespace {

// The system's error in the form hosts expect in failure texts.
std::string os_error_text(const boost::system::error_code& ec) {
    if (ec.category() == boost::system::system_category() || ec.category() == boost::system::generic_category())
        return errno_text(ec.value());
    return ec.message();
}

}  // namespace

struct NamedPipeClient::Shared {
    explicit Shared(Executor ex) : socket(ex) {}
    explicit Shared(Socket s) : socket(std::move(s)) {}
    Socket socket;
    Bytes scratch;  // read buffer; one read at a time
    bool at_end = false;
    std::size_t front_sent = 0;  // bytes of out.front() already taken by the socket
    std::deque<Bytes> out;
    std::size_t out_bytes = 0;
    bool writing = false;
    std::optional<boost::system::error_code> write_error;
    WaitQueue drained;
};

NamedPipeClient::NamedPipeClient(Executor ex, std::string name)
    : BaseNamedPipeClient(std::move(name)), io_(std::make_shared<Shared>(std::move(ex))) {}

NamedPipeClient::NamedPipeClient(Socket connected_socket, std::string name)
    : BaseNamedPipeClient(std::move(name)),
      io_(std::make_shared<Shared>(std::move(connected_socket))) {
    connected = true;
}

NamedPipeClient::~NamedPipeClient() {
    boost::system::error_code ignored;
    io_->socket.close(ignored);
}

awaitable<bool> NamedPipeClient::connect() {
    if (connected) co_return true;
    std::optional<std::string> failure;
    try {
        asio::local::stream_protocol::endpoint endpoint(pipe_name);
        auto [ec] = co_await io_->socket.async_connect(
            endpoint, asio::as_tuple(asio::use_awaitable));
        if (ec == asio::error::operation_aborted) throw_cancelled();
        if (ec) failure = os_error_text(ec);
    } catch (const boost::system::system_error& e) {
        if (e.code() == asio::error::operation_aborted) throw;
        failure = os_error_text(e.code());
    }
    if (failure) {
        boost::system::error_code ignored;
        io_->socket.close(ignored);
        throw Error("Failed to connect to unix socket " + pipe_name + ": " + *failure);
    }
    connected = true;
    co_return true;
}

awaitable<Bytes> NamedPipeClient::read(std::size_t n) {
    // One scratch buffer for every read: the bytes are copied out once, never zero-filled first.
    auto io = io_;
    if (io->scratch.size() < n) io->scratch.resize(n);
    const std::size_t got = co_await read_into(io->scratch.data(), n);
    co_return Bytes(io->scratch.begin(), io->scratch.begin() + static_cast<std::ptrdiff_t>(got));
}

awaitable<std::size_t> NamedPipeClient::read_into(std::uint8_t* dst, std::size_t n) {
    if (!connected) throw Error("Not connected.");
    auto io = io_;
    if (io->at_end) co_return 0;
    auto [ec, got] = co_await io->socket.async_read_some(asio::buffer(dst, n), asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::operation_aborted) throw_cancelled();
    // A closed socket never signals again: later reads must not wait.
    if (ec) io->at_end = true;
    if (ec == asio::error::eof) co_return 0;
    if (ec) throw Error("Read error: " + os_error_text(ec));
    co_return got;
}

void NamedPipeClient::flush() { pump(io_); }

// One write in flight at a time, units in order. The chain holds the shared state, not the
// client, so it may finish after the client is gone.
void NamedPipeClient::pump(const std::shared_ptr<Shared>& io) {
    if (io->writing || io->out.empty() || io->write_error) return;
    io->writing = true;
    const Bytes& unit = io->out.front();
    auto rest = asio::buffer(unit.data() + io->front_sent, unit.size() - io->front_sent);
    asio::async_write(io->socket, rest, [io](const boost::system::error_code& ec, std::size_t) {
        io->writing = false;
        if (ec) {
            io->write_error = ec;
            io->out.clear();
            io->out_bytes = 0;
        } else {
            io->out_bytes -= io->out.front().size() - io->front_sent;
            io->out.pop_front();
        }
        io->front_sent = 0;
        if (ec || io->out_bytes <= kLowWater) io->drained.notify_all();
        pump(io);
    });
}

awaitable<std::size_t> NamedPipeClient::write(Bytes data) {
    if (!connected) throw Error("Not connected.");
    auto io = io_;
    if (io->write_error) throw Error("Write error: " + os_error_text(*io->write_error));
    const std::size_t n = data.size();
    if (n == 0) co_return 0;
    std::size_t sent = 0;
    if (!io->writing && io->out.empty()) {
        // Nothing queued: try the socket at once, as a stream transport does, and queue only what
        // it did not take. Saves a reactor round trip per reply.
        boost::system::error_code ec;
        if (!io->socket.non_blocking()) io->socket.non_blocking(true, ec);  // one ioctl per link, not per write
        if (!ec) sent = io->socket.write_some(asio::buffer(data), ec);
        if (ec == asio::error::would_block || ec == asio::error::try_again) {
            ec.clear();
            sent = 0;
        }
        if (ec) {
            io->write_error = ec;
            throw Error("Write error: " + os_error_text(ec));
        }
        if (sent == n) co_return n;
        io->front_sent = sent;  // the rest of this unit goes first, without moving its bytes
    }
    io->out_bytes += n - sent;
    io->out.push_back(std::move(data));
    flush();
    while (io->out_bytes > kHighWater && !io->write_error) {
        const auto r = co_await io->drained.wait();
        if (r == WaitResult::cancelled) throw_cancelled();
    }
    if (io->write_error) throw Error("Write error: " + os_error_text(*io->write_error));
    co_return n;
}

awaitable<void> NamedPipeClient::close() {
    if (connected) {
        auto io = io_;
        // What was handed over still leaves: queued writes get up to 5 s before the socket closes.
        const bool throws = co_await asio::this_coro::throw_if_cancelled();
        co_await asio::this_coro::throw_if_cancelled(false);
        for (int i = 0; i < 50 && (io->writing || !io->out.empty()) && !io->write_error; ++i) {
            co_await io->drained.wait(std::chrono::milliseconds(100));
        }
        co_await asio::this_coro::throw_if_cancelled(throws);
        boost::system::error_code ignored;
        io->socket.shutdown(Socket::shutdown_both, ignored);
        io->socket.close(ignored);
    }
    connected = false;
    co_return;
}

}  // namespace ns
