#include "shell/unix_name_pipe.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/write.hpp>

#include "core/async_mutex.hpp"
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
    AsyncMutex write_turn;  // one unit at a time, in call order
    WaitQueue unit_written;
    std::optional<boost::system::error_code> write_error;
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

awaitable<std::size_t> NamedPipeClient::write(Bytes data) {
    if (!connected) throw Error("Not connected.");
    auto io = io_;
    if (io->write_error) throw Error("Write error: " + os_error_text(*io->write_error));
    const std::size_t n = data.size();
    if (n == 0) co_return 0;
    auto turn = co_await io->write_turn.scoped_lock();
    if (io->write_error) throw Error("Write error: " + os_error_text(*io->write_error));

    // Try the socket at once, as a stream transport does, and wait only for what it did not take.
    // Saves a reactor round trip per reply.
    boost::system::error_code ec;
    if (!io->socket.non_blocking()) io->socket.non_blocking(true, ec);  // one ioctl per link, not per write
    std::size_t sent = 0;
    if (!ec) sent = io->socket.write_some(asio::buffer(data), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
        ec.clear();
        sent = 0;
    }
    if (!ec && sent < n) {
        // The unit has started: the rest goes whatever happens to the caller meanwhile.
        const bool throws = co_await asio::this_coro::throw_if_cancelled();
        co_await asio::this_coro::throw_if_cancelled(false);
        auto [write_ec, more] = co_await asio::async_write(
            io->socket, asio::buffer(data.data() + sent, n - sent),
            asio::bind_cancellation_slot(asio::cancellation_slot(), asio::as_tuple(asio::use_awaitable)));
        co_await asio::this_coro::throw_if_cancelled(throws);
        ec = write_ec;
    }
    io->unit_written.notify_all();
    if (ec) {
        io->write_error = ec;
        throw Error("Write error: " + os_error_text(ec));
    }
    co_return n;
}

awaitable<void> NamedPipeClient::close() {
    if (connected) {
        auto io = io_;
        // Writes under way, and those waiting for their turn, get up to 5 s before the socket closes.
        const bool throws = co_await asio::this_coro::throw_if_cancelled();
        co_await asio::this_coro::throw_if_cancelled(false);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (io->write_turn.locked() && !io->write_error) {
            const auto left = deadline - std::chrono::steady_clock::now();
            if (left <= std::chrono::steady_clock::duration::zero()) break;
            co_await io->unit_written.wait(left);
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
