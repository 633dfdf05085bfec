#include "shell/unix_name_pipe.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <csignal>

#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "core/completion.hpp"
#include "core/errors.hpp"
#include "link/message_stream.hpp"
#include "../link/stdout_capture.hpp"
#include "core/task.hpp"
#include "support/temp_dir.hpp"

namespace ns {
namespace {

using namespace std::chrono_literals;
using Socket = asio::local::stream_protocol::socket;
using Acceptor = asio::local::stream_protocol::acceptor;

// Runs the loop until the awaitable has finished; its value, or its failure rethrown.
template <class T>
T complete(asio::io_context& io, awaitable<T> a, std::chrono::steady_clock::duration limit = 10s) {
    std::optional<T> value;
    std::exception_ptr failure;
    bool done = false;
    asio::co_spawn(io, std::move(a), [&](std::exception_ptr e, T v) {
        failure = e;
        if (!e) value = std::move(v);
        done = true;
    });
    io.restart();
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done && std::chrono::steady_clock::now() < deadline) io.run_one_for(10ms);
    if (!done) throw std::runtime_error("timed out");
    if (failure) std::rethrow_exception(failure);
    return std::move(*value);
}

awaitable<bool> as_bool(awaitable<void> inner) {
    co_await std::move(inner);
    co_return true;
}

void complete(asio::io_context& io, awaitable<void> a) { complete(io, as_bool(std::move(a))); }

std::string failure_text(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "(no failure)";
}

using ns::testing::TempDir;

// Everything the socket receives until EOF (blocking; run it on a thread of its own).
std::string drain(Socket& s) {
    std::string all;
    std::vector<char> buf(65536);
    boost::system::error_code ec;
    for (;;) {
        const std::size_t n = s.read_some(asio::buffer(buf), ec);
        if (ec) break;
        all.append(buf.data(), n);
    }
    return all;
}

// A client over one end of a socket pair; the test holds the other end.
struct Pair {
    asio::io_context io;
    Socket peer{io};
    std::unique_ptr<NamedPipeClient> client;
    Pair() {
        Socket mine(io);
        asio::local::connect_pair(mine, peer);
        client = std::make_unique<NamedPipeClient>(std::move(mine), "pair");
    }
};

TEST(UnixNamedPipeClient, UseBeforeConnect) {
    asio::io_context io;
    NamedPipeClient c(io.get_executor(), "/nonexistent/ns.sock");
    EXPECT_EQ(failure_text([&] { complete(io, c.read(10)); }), "Not connected.");
    EXPECT_EQ(failure_text([&] { complete(io, c.write(Bytes{1, 2})); }), "Not connected.");
    EXPECT_EQ(failure_text([&] { complete(io, c.write(std::string_view("text"))); }), "Not connected.");
    // Closing an unconnected client, or twice, raises nothing.
    EXPECT_NO_THROW(complete(io, c.close()));
    EXPECT_NO_THROW(complete(io, c.close()));
    EXPECT_FALSE(c.connected);
}

TEST(UnixNamedPipeClient, ConnectFailuresCarryTheSystemText) {
    TempDir dir;
    const std::string missing = dir.file("missing.sock");
    const std::string refused = dir.file("nobody.sock");
    {  // bound but never listening: the path exists, nobody accepts
        asio::io_context io;
        asio::local::stream_protocol::socket s(io);
        s.open();
        s.bind(asio::local::stream_protocol::endpoint(refused));
    }
    const std::string regular = dir.file("plain.txt");
    std::ofstream(regular) << "x";
    struct Case {
        std::string path;
        std::string error;
    } cases[] = {
        {missing, "[Errno 2] No such file or directory"},
        {refused, "[Errno 111] Connection refused"},
        {regular, "[Errno 111] Connection refused"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        asio::io_context io;
        NamedPipeClient client(io.get_executor(), c.path);
        EXPECT_EQ(failure_text([&] { complete(io, client.connect()); }),
                  "Failed to connect to unix socket " + c.path + ": " + c.error);
        EXPECT_FALSE(client.connected);
    }
    asio::io_context io;
    NamedPipeClient empty(io.get_executor(), "");
    EXPECT_TRUE(failure_text([&] {
                    complete(io, empty.connect());
                }).starts_with("Failed to connect to unix socket : "));
}

TEST(UnixNamedPipeClient, OnlyOurOwnUserAndRootAreServed) {
    // A socket of another user is refused end to end in the service's start tests (they need root
    // to make one); here the rule itself.
    struct Case {
        std::uint32_t peer, self;
        std::optional<std::string> refusal;
    } cases[] = {
        {1000, 1000, std::nullopt},
        {0, 1000, std::nullopt},
        {0, 0, std::nullopt},
        {1001, 1000, "the socket is served by another user (uid 1001)"},
        {65534, 0, "the socket is served by another user (uid 65534)"},
        {1000, 65534, "the socket is served by another user (uid 1000)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.peer) + " serving " + std::to_string(c.self));
        EXPECT_EQ(refuse_peer_uid(c.peer, c.self), c.refusal);
    }
}

awaitable<void> accept_all(Acceptor& acceptor, std::vector<Socket>& accepted) {
    for (;;) {
        Socket s = co_await acceptor.async_accept(asio::use_awaitable);
        accepted.push_back(std::move(s));
    }
}

TEST(UnixNamedPipeClient, ConnectTwiceOpensOneConnection) {
    TempDir dir;
    const std::string path = dir.file("host.sock");
    asio::io_context io;
    Acceptor acceptor(io, asio::local::stream_protocol::endpoint(path));
    std::vector<Socket> accepted;
    auto accepting = spawn(io.get_executor(), accept_all(acceptor, accepted));

    NamedPipeClient client(io.get_executor(), path);
    EXPECT_TRUE(complete(io, client.connect()));
    EXPECT_TRUE(complete(io, client.connect()));
    EXPECT_TRUE(client.connected);
    io.restart();
    io.run_for(50ms);
    ASSERT_EQ(accepted.size(), 1u);

    EXPECT_EQ(complete(io, client.write(std::string_view("ping"))), 4u);
    char buf[4];
    asio::read(accepted[0], asio::buffer(buf));
    EXPECT_EQ(std::string(buf, 4), "ping");
    accepting.cancel();
    io.restart();
    while (!accepting.done()) io.run_one();
    EXPECT_TRUE(accepting.cancelled());
}

TEST(UnixNamedPipeClient, TextIsWrittenAsUtf8AndCountedInBytes) {
    Pair p;
    const std::string_view text = "héllo中";
    EXPECT_EQ(complete(p.io, p.client->write(text)), 9u);
    EXPECT_EQ(complete(p.io, p.client->write(Bytes{})), 0u);
    std::string got(9, '\0');
    asio::read(p.peer, asio::buffer(got));
    EXPECT_EQ(got, text);
}

TEST(UnixNamedPipeClient, ReadReturnsAtMostNThenEmptyAtEndOfStream) {
    Pair p;
    asio::write(p.peer, asio::buffer(std::string("abcdef")));
    p.peer.shutdown(Socket::shutdown_send);
    EXPECT_EQ(to_string(complete(p.io, p.client->read(4))), "abcd");
    EXPECT_EQ(to_string(complete(p.io, p.client->read(4096))), "ef");
    EXPECT_TRUE(complete(p.io, p.client->read(4096)).empty());
}

// Once the end of the stream has been reported, further reads return empty at once (a closed
// socket never becomes ready again, so waiting would hang).
TEST(UnixNamedPipeClient, EveryReadAtEndOfStreamReturnsEmpty) {
    Pair p;
    p.peer.shutdown(Socket::shutdown_send);
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        EXPECT_TRUE(complete(p.io, p.client->read(4096), 1s).empty());
    }
}

// A peer that closes with our data unread resets the connection: that is a read failure, not an
// end of stream, and reads after it return empty at once.
TEST(UnixNamedPipeClient, ConnectionResetIsAReadErrorThenEndOfStream) {
    Pair p;
    complete(p.io, p.client->write(Bytes{'x'}));
    p.peer.close();
    EXPECT_EQ(failure_text([&] { complete(p.io, p.client->read(4096), 1s); }),
              "Read error: [Errno 104] Connection reset by peer");
    EXPECT_TRUE(complete(p.io, p.client->read(4096), 1s).empty());
}

awaitable<Bytes> read_once(NamedPipeClient& c) { co_return co_await c.read(4096); }

// A read that did not fill its buffer makes the next one wait for the socket instead of trying
// first: the peer's end of stream, or a reset, that came with those last bytes must still end the
// wait (no new bytes follow them to wake it), whether the reader is already waiting or not.
TEST(UnixNamedPipeClient, AnEndThatCameWithTheLastBytesStillEndsTheNextRead) {
    struct Case {
        const char* name;
        bool reset;            // the peer closes with our bytes unread, instead of ending its sending
        bool wait_before_end;  // the next read is already waiting when the end comes
        std::string end;
    } cases[] = {
        {"end of stream, then the read", false, false, "empty"},
        {"end of stream during the read", false, true, "empty"},
        {"reset, then the read", true, false, "Read error: [Errno 104] Connection reset by peer"},
        {"reset during the read", true, true, "Read error: [Errno 104] Connection reset by peer"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Pair p;
        if (c.reset) complete(p.io, p.client->write(Bytes{'x'}));
        auto end = [&] {
            if (c.reset) {
                p.peer.close();
            } else {
                p.peer.shutdown(Socket::shutdown_send);
            }
        };
        // The first read waits before the bytes come, so that epoll's word, not a try, brings them.
        auto first = spawn(p.io.get_executor(), read_once(*p.client));
        p.io.restart();
        p.io.poll();
        asio::write(p.peer, asio::buffer(std::string("abc")));
        if (!c.wait_before_end) end();
        EXPECT_EQ(to_string(complete(p.io, first.join(), 2s)), "abc");
        if (c.wait_before_end) {
            auto pending = spawn(p.io.get_executor(), read_once(*p.client));
            p.io.restart();
            p.io.poll();
            ASSERT_FALSE(pending.done());
            end();
            p.io.restart();
            const auto deadline = std::chrono::steady_clock::now() + 2s;
            while (!pending.done() && std::chrono::steady_clock::now() < deadline) p.io.run_one_for(10ms);
            ASSERT_TRUE(pending.done());
            std::string outcome;
            try {
                outcome = to_string(complete(p.io, pending.join(), 1s));
                if (outcome.empty()) outcome = "empty";
            } catch (const std::exception& e) {
                outcome = e.what();
            }
            EXPECT_EQ(outcome, c.end);
            continue;
        }
        std::string outcome;
        try {
            const Bytes b = complete(p.io, p.client->read(4096), 2s);
            outcome = b.empty() ? "empty" : to_string(b);
        } catch (const std::exception& e) {
            outcome = e.what();
        }
        EXPECT_EQ(outcome, c.end);
    }
}

constexpr std::size_t kBeyondTheSocketBuffer = 8 << 20;

TEST(UnixNamedPipeClient, CloseDisconnects) {
    Pair p;
    complete(p.io, p.client->close());
    EXPECT_FALSE(p.client->connected);
    EXPECT_EQ(failure_text([&] { complete(p.io, p.client->read(1)); }), "Not connected.");
    EXPECT_EQ(failure_text([&] { complete(p.io, p.client->write(Bytes{1})); }), "Not connected.");
    EXPECT_EQ(failure_text([&] {
                  p.client->write_some_now(WriteUnit{Bytes{1}, {}, nullptr, {}}, 0);
              }),
              "Not connected.");
    EXPECT_NO_THROW(complete(p.io, p.client->close()));
}

// The link's one writer is its frame stream: sends far beyond the socket's buffer, made at once,
// leave whole and in order; a reset fails the sends queued, and the unit in flight still leaves
// whole before the next (its send completing then); finish_sending() lets what is queued or owed go before the link closes.
TEST(UnixNamedPipeClient, TheStreamsUnitsLeaveWholeAndInOrder) {
    for (const bool reset : {false, true}) {
        SCOPED_TRACE(reset ? "reset while the first is in flight" : "plain");
        Pair p;
        MessageStream ms(p.io.get_executor(), *p.client);
        std::vector<std::shared_ptr<Completion<void>>> sends;
        for (const char fill : {'A', 'B'})
            sends.push_back(ms.submit(WriteUnit{Bytes(kBeyondTheSocketBuffer, fill), {}, nullptr, {}}));
        ASSERT_TRUE(sends[0]);  // the socket took part of it: the rest is owed
        if (reset) {
            test::StdoutCapture quiet;
            ms.reset();
        }
        sends.push_back(ms.submit(WriteUnit{Bytes(5, 'C'), {}, nullptr, {}}));
        std::string received;
        std::thread reader([&] { received = drain(p.peer); });
        complete(p.io, ms.finish_sending(20s));
        complete(p.io, p.client->close());
        reader.join();
        const std::string b = reset ? "" : std::string(kBeyondTheSocketBuffer, 'B');
        ASSERT_EQ(received.size(), kBeyondTheSocketBuffer + b.size() + 5);
        EXPECT_TRUE(received == std::string(kBeyondTheSocketBuffer, 'A') + b + "CCCCC");
        for (std::size_t i = 0; i < sends.size(); ++i) {
            if (!sends[i]) continue;
            EXPECT_TRUE(sends[i]->done());
            EXPECT_EQ(bool(sends[i]->exception()), reset && i == 1) << i;
        }
        complete(p.io, ms.shutdown());
    }
}

// Runs the loop until a unit has left whole through the writing half: write_some_now() first,
// then write_some() for what it did not take.
void write_unit(Pair& p, const WriteUnit& unit) {
    std::uint64_t from = p.client->write_some_now(unit, 0);
    while (from < unit.size()) from += complete(p.io, p.client->write_some(unit, from));
}

// write_some_now() takes what the socket takes without waiting: all of a small unit, part of one
// beyond the socket's buffer, nothing of the next while the socket is full; write_some() waits
// for room and takes some, until the rest has gone.
TEST(UnixNamedPipeClient, WriteSomeNowTakesAllPartOrNothingAndWriteSomeFinishes) {
    Pair p;
    const WriteUnit small{Bytes(5, 's'), {}, nullptr, {}};
    EXPECT_EQ(p.client->write_some_now(small, 0), 5u);
    const WriteUnit big{Bytes(kBeyondTheSocketBuffer / 2, 'A'), Bytes(kBeyondTheSocketBuffer / 2, 'B'),
                        nullptr, Bytes(3, 'C')};
    const std::uint64_t part = p.client->write_some_now(big, 0);
    EXPECT_GT(part, 0u);
    EXPECT_LT(part, big.size());
    EXPECT_EQ(p.client->write_some_now(big, part), 0u);  // full
    std::string received;
    std::thread reader([&] { received = drain(p.peer); });
    std::uint64_t from = part;
    while (from < big.size()) {
        const std::uint64_t n = complete(p.io, p.client->write_some(big, from));
        EXPECT_GT(n, 0u);
        from += n;
    }
    EXPECT_EQ(from, big.size());
    complete(p.io, p.client->close());
    reader.join();
    EXPECT_TRUE(received == "sssss" + std::string(kBeyondTheSocketBuffer / 2, 'A') +
                                std::string(kBeyondTheSocketBuffer / 2, 'B') + "CCC");
}

TEST(UnixNamedPipeClient, WriteToAVanishedPeerFailsAndEveryLaterWriteFailsTheSame) {
    Pair p;
    p.peer.close();
    std::string text;
    const WriteUnit unit{Bytes(100000, 'q'), {}, nullptr, {}};
    for (int i = 0; i < 50 && text.empty(); ++i) {
        try {
            write_unit(p, unit);
        } catch (const std::exception& e) {
            text = e.what();
        }
    }
    EXPECT_TRUE(text.starts_with("Write error: [Errno 32] Broken pipe") ||
                text.starts_with("Write error: [Errno 104]"))
        << text;
    EXPECT_EQ(failure_text([&] { p.client->write_some_now(unit, 0); }), text);
    EXPECT_NO_THROW(complete(p.io, p.client->close()));
}

// A file's bytes for a unit: `claimed` may say more than the file holds (it shrank
// after it was measured); `sendable` false hides the descriptor, so that every byte is read.
class TestFile final : public FileBytes {
public:
    TestFile(const std::string& path, std::uint64_t claimed, bool sendable)
        : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)), claimed_(claimed), sendable_(sendable) {}
    ~TestFile() override { ::close(fd_); }
    std::uint64_t size() const override { return claimed_; }
    int descriptor() const override { return sendable_ ? fd_ : -1; }
    std::size_t read_at(std::uint8_t* dst, std::uint64_t offset, std::size_t n) const override {
        const ssize_t r = ::pread(fd_, dst, n, static_cast<off_t>(offset));
        return r > 0 ? static_cast<std::size_t>(r) : 0;
    }

private:
    int fd_;
    std::uint64_t claimed_;
    bool sendable_;
};

// A unit in parts leaves whole and in place: a body in memory by one gathering write, a file's
// bytes sent from the file or, for what the socket did not take at once, read from it; a file
// that has shrunk since it was measured still fills its frame's length (with zeros), so that the
// stream stays in step.
TEST(UnixNamedPipeClient, UnitsInPartsLeaveWhole) {
    struct Case {
        const char* name;
        std::size_t file_size;
        std::uint64_t claimed;
        bool sendable;
        bool whole_at_once;
        bool in_memory = false;
    };
    const Case cases[] = {
        {"small, sent from the file", 1000, 1000, true, true},
        {"empty file", 0, 0, true, true},
        {"larger than the socket takes", kBeyondTheSocketBuffer, kBeyondTheSocketBuffer, true, false},
        {"no descriptor: read", 1000, 1000, false, true},
        {"shrunk since measured", 1000, 3000, true, true},
        {"larger than the socket takes, no descriptor", kBeyondTheSocketBuffer, kBeyondTheSocketBuffer, false,
         false},
        {"larger than the socket takes, shrunk", kBeyondTheSocketBuffer / 2, kBeyondTheSocketBuffer, true,
         false},
        {"small, in memory", 1000, 1000, true, true, true},
        {"in memory, larger than the socket takes", kBeyondTheSocketBuffer, kBeyondTheSocketBuffer, true,
         false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string path = dir.file("entry");
        std::string content(c.file_size, '\0');
        for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>('a' + i % 26);
        std::ofstream(path, std::ios::binary) << content;
        Pair p;
        WriteUnit unit{to_bytes("HEAD"), {}, nullptr, to_bytes("TAIL")};
        if (c.in_memory) {
            unit.body = to_bytes(content);
        } else {
            unit.file = std::make_shared<TestFile>(path, c.claimed, c.sendable);
        }
        const std::uint64_t at_once = p.client->write_some_now(unit, 0);  // nobody reads yet
        EXPECT_EQ(at_once == unit.size(), c.whole_at_once);
        std::string received;
        std::thread reader([&] { received = drain(p.peer); });
        for (std::uint64_t from = at_once; from < unit.size();)
            from += complete(p.io, p.client->write_some(unit, from));
        complete(p.io, p.client->close());
        reader.join();
        const std::string expected = "HEAD" + content + std::string(c.claimed - c.file_size, '\0') + "TAIL";
        ASSERT_EQ(received.size(), expected.size());
        EXPECT_TRUE(received == expected);
    }
}

// sendfile() cannot ask not to raise SIGPIPE: files are sent only in a process that ignores it
// (the service does), and a peer gone then is a write error, as for any other unit.
TEST(UnixNamedPipeClient, FilesAreSentOnlyWhereAPeerGoneRaisesNoSignal) {
    struct sigaction before {};
    ASSERT_EQ(::sigaction(SIGPIPE, nullptr, &before), 0);
    Pair p;
    ::signal(SIGPIPE, SIG_DFL);
    EXPECT_FALSE(p.client->can_write_files());
    ::signal(SIGPIPE, SIG_IGN);
    EXPECT_TRUE(p.client->can_write_files());
    TempDir dir;
    const std::string path = dir.file("entry");
    std::ofstream(path, std::ios::binary) << std::string(100000, 'f');
    p.peer.close();
    WriteUnit unit{Bytes(), {}, std::make_shared<TestFile>(path, 100000, true), Bytes()};  // sendfile() first
    const std::string text = failure_text([&] { write_unit(p, unit); });
    EXPECT_TRUE(text.starts_with("Write error: [Errno 32] Broken pipe") ||
                text.starts_with("Write error: [Errno 104]"))
        << text;
    ::sigaction(SIGPIPE, &before, nullptr);
}

TEST(UnixNamedPipeClient, CancelledReadIsACancellationNotAReadError) {
    Pair p;
    auto t = spawn(p.io.get_executor(), read_once(*p.client));
    p.io.restart();
    p.io.poll();
    t.cancel();
    p.io.restart();
    while (!t.done()) p.io.run_one_for(10ms);
    EXPECT_TRUE(t.cancelled());
    EXPECT_FALSE(t.exception());
    // The client is still usable.
    asio::write(p.peer, asio::buffer(std::string("x")));
    EXPECT_EQ(to_string(complete(p.io, p.client->read(10))), "x");
}

TEST(UnixNamedPipeClient, WriteToAVanishedPeerFailsWithWriteError) {
    Pair p;
    p.peer.close();
    std::string text;
    for (int i = 0; i < 50 && text.empty(); ++i) {
        try {
            complete(p.io, p.client->write(Bytes(100000, 'q')));
        } catch (const std::exception& e) {
            text = e.what();
        }
    }
    EXPECT_TRUE(text.starts_with("Write error: [Errno 32] Broken pipe") ||
                text.starts_with("Write error: [Errno 104]"))
        << text;
}

}  // namespace
}  // namespace ns
