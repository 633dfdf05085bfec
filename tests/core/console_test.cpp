// The console never blocks its callers: lines to unread pipes queue, overflow is counted and
// reported, and exit does not wait for a reader. Each case that writes runs in a forked child whose
// standard streams are pipes; the child reports through its exit status, and the parent watches it
// with a time limit, so a blocked console fails the test instead of hanging it.
#include "core/console.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace ns {
namespace {

using namespace std::chrono_literals;

// Generous: the suite runs in parallel and under sanitizers. Never reached when things work.
constexpr auto kWatchdog = 60s;

struct Pipe {
    int r = -1;
    int w = -1;
    Pipe() {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
        r = fds[0];
        w = fds[1];
    }
    ~Pipe() {
        close_read();
        close_write();
    }
    void close_read() {
        if (r >= 0) ::close(r);
        r = -1;
    }
    void close_write() {
        if (w >= 0) ::close(w);
        w = -1;
    }
};

// A line whose every byte follows from (tag, i, length): a mixed or cut line cannot pass for one.
std::string made_line(const std::string& tag, int i, std::size_t length) {
    std::string s = tag + " " + std::to_string(i) + " " + std::to_string(length) + " ";
    while (s.size() < length) s.push_back(static_cast<char>('a' + (i + s.size()) % 26));
    return s;
}

const std::regex kDroppedLine(R"(\[console\] (\d+) lines dropped: the console was not read)");

std::optional<long> dropped_count(const std::string& line) {
    std::smatch m;
    if (!std::regex_match(line, m, kDroppedLine)) return std::nullopt;
    return std::stol(m[1].str());
}

// A forked child running `body` with the given descriptors as its standard output and error
// (-1: closed); it leaves by std::exit with the status `body` returns, so the console's exit
// handler runs as it does at the end of main.
class Child {
public:
    Child(int out, int err, const std::function<int()>& body) {
        pid_ = ::fork();
        if (pid_ < 0) throw std::runtime_error("fork failed");
        if (pid_ == 0) {
            ::signal(SIGPIPE, SIG_DFL);  // as a process started by a host that left it so
            place(out, STDOUT_FILENO);
            place(err, STDERR_FILENO);
            std::exit(body());
        }
    }
    ~Child() {
        if (pid_ > 0 && !status_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }

    // Its exit status (128 + N for signal N), or nothing when it is still running after `limit`.
    std::optional<int> wait_exit(std::chrono::milliseconds limit = kWatchdog) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!status_) {
            int st = 0;
            if (::waitpid(pid_, &st, WNOHANG) == pid_) {
                status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
                break;
            }
            if (std::chrono::steady_clock::now() >= deadline) break;
            std::this_thread::sleep_for(5ms);
        }
        return status_;
    }

private:
    static void place(int fd, int target) {
        if (fd < 0) {
            ::close(target);
        } else {
            ::dup2(fd, target);
        }
    }
    pid_t pid_ = -1;
    std::optional<int> status_;
};

// Signals between parent and child: one byte each way.
void send_byte(int fd) {
    const char b = '!';
    while (::write(fd, &b, 1) < 0 && errno == EINTR) {
    }
}
bool wait_byte(int fd, std::chrono::milliseconds limit = kWatchdog) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return false;
    char b;
    return ::read(fd, &b, 1) == 1;
}

// Reads the streams' pipes into lines, all at once, until every one has ended or `enough` says so
// (then the rest stays in the pipes). False when the watchdog ran out first.
struct Reader {
    struct Stream {
        int fd;
        std::string pending;
        std::vector<std::string> lines;
        bool ended = false;
    };
    std::vector<Stream> streams;

    explicit Reader(std::vector<int> fds) {
        for (int fd : fds) streams.push_back(Stream{fd, {}, {}, false});
    }

    bool read(const std::function<bool()>& enough = [] { return false; }) {
        const auto deadline = std::chrono::steady_clock::now() + kWatchdog;
        while (!enough()) {
            std::vector<pollfd> p;
            for (auto& s : streams)
                if (!s.ended) p.push_back(pollfd{s.fd, POLLIN, 0});
            if (p.empty()) return true;
            if (std::chrono::steady_clock::now() >= deadline) return false;
            if (::poll(p.data(), p.size(), 100) <= 0) continue;
            for (auto& s : streams) {
                if (s.ended) continue;
                pollfd one{s.fd, POLLIN, 0};
                if (::poll(&one, 1, 0) <= 0) continue;
                char buf[65536];
                const ssize_t n = ::read(s.fd, buf, sizeof buf);
                if (n <= 0) {
                    s.ended = true;
                    continue;
                }
                s.pending.append(buf, static_cast<std::size_t>(n));
                for (std::size_t eol; (eol = s.pending.find('\n')) != std::string::npos;) {
                    s.lines.push_back(s.pending.substr(0, eol));
                    s.pending.erase(0, eol + 1);
                }
            }
        }
        return true;
    }
};

constexpr std::size_t kLineLength = 100;
// Four times the console's buffer, and far more than a pipe holds.
constexpr int kFloodLines = 40000;

TEST(Console, UnreadPipeFillsThenDropsAreCountedAndLaterLinesFollowInOrder) {
    // Both streams on one pipe: the order seen there is the console's one order for both.
    Pipe data, submitted, go;
    Child child(data.w, data.w, [&] {
        for (int i = 0; i < kFloodLines; ++i) {
            const std::string text = made_line("flood", i, kLineLength);
            i % 3 == 0 ? console::error_line(text) : console::line(text);
        }
        send_byte(submitted.w);  // every call returned while nobody read
        if (!wait_byte(go.r)) return 10;
        for (int i = 0; i < 100; ++i) {
            const std::string text = made_line("later", i, 40);
            i % 2 ? console::error_line(text) : console::line(text);
        }
        return console::flush(kWatchdog) ? 0 : 11;
    });
    data.close_write();

    ASSERT_TRUE(wait_byte(submitted.r)) << "submitting lines blocked on the unread pipe";
    Reader reader({data.r});
    auto& lines = reader.streams[0].lines;
    const auto notice_seen = [&] { return !lines.empty() && dropped_count(lines.back()); };
    ASSERT_TRUE(reader.read(notice_seen)) << "no dropped-lines report; " << lines.size() << " lines read";
    send_byte(go.w);
    ASSERT_TRUE(reader.read());
    ASSERT_EQ(child.wait_exit(), std::optional<int>(0));

    // The flood from its start up to where the buffer was full, the report, then the later lines.
    std::size_t k = 0;
    while (k < lines.size() && !dropped_count(lines[k])) {
        ASSERT_EQ(lines[k], made_line("flood", static_cast<int>(k), kLineLength)) << "line " << k;
        ++k;
    }
    ASSERT_LT(k, lines.size());
    EXPECT_GE(k, (std::size_t{1} << 20) / (kLineLength + 1)) << "the buffer held less than a mebibyte";
    EXPECT_EQ(*dropped_count(lines[k]), kFloodLines - static_cast<long>(k));
    ASSERT_EQ(lines.size(), k + 1 + 100);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(lines[k + 1 + i], made_line("later", i, 40));
}

TEST(Console, TheReportGoesToTheStreamOfTheFirstDroppedLine) {
    for (const bool first_dropped_is_error : {false, true}) {
        SCOPED_TRACE(first_dropped_is_error ? "stderr first" : "stdout first");
        Pipe out, err, submitted;
        Child child(out.w, err.w, [&] {
            const auto flood = first_dropped_is_error ? console::error_line : console::line;
            const auto other = first_dropped_is_error ? console::line : console::error_line;
            for (int i = 0; i < kFloodLines; ++i) flood(made_line("flood", i, kLineLength));
            other("behind the flood");  // dropped as well: the drops have not ended
            send_byte(submitted.w);
            return console::flush(kWatchdog) ? 0 : 11;
        });
        out.close_write();
        err.close_write();
        ASSERT_TRUE(wait_byte(submitted.r)) << "submitting lines blocked on the unread pipe";
        Reader reader({out.r, err.r});
        ASSERT_TRUE(reader.read());
        ASSERT_EQ(child.wait_exit(), std::optional<int>(0));

        const auto& flooded = reader.streams[first_dropped_is_error ? 1 : 0].lines;
        const auto& other = reader.streams[first_dropped_is_error ? 0 : 1].lines;
        EXPECT_TRUE(other.empty()) << other.front();
        ASSERT_FALSE(flooded.empty());
        const auto n = dropped_count(flooded.back());
        ASSERT_TRUE(n) << flooded.back();
        EXPECT_EQ(*n, kFloodLines - static_cast<long>(flooded.size() - 1) + 1);
    }
}

TEST(Console, LinesFromManyThreadsNeverMix) {
    // Lengths from one byte to more than a pipe holds, while the reader keeps up only partly.
    constexpr int kThreads = 4;
    constexpr int kPerThread = 1500;
    const std::size_t lengths[] = {1, 80, 4095, 4096, 4097, 20000, 70000};
    Pipe data;
    Child child(data.w, data.w, [&] {
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                for (int i = 0; i < kPerThread; ++i) {
                    const std::string text = made_line("t" + std::to_string(t), i, lengths[(i + t) % 7]);
                    (i + t) % 2 ? console::error_line(text) : console::line(text);
                }
            });
        }
        for (auto& th : threads) th.join();
        return console::flush(kWatchdog) ? 0 : 11;
    });
    data.close_write();
    Reader reader({data.r});
    ASSERT_TRUE(reader.read());
    ASSERT_EQ(child.wait_exit(), std::optional<int>(0));
    EXPECT_TRUE(reader.streams[0].pending.empty()) << "a line without its end";

    // Each line is whole, and each thread's lines come in its order (some may have been dropped).
    std::vector<int> next(kThreads, 0);
    long written = 0, dropped = 0;
    const std::regex made(R"(t(\d) (\d+) (\d+) .*)");
    for (const auto& l : reader.streams[0].lines) {
        if (auto n = dropped_count(l)) {
            dropped += *n;
            continue;
        }
        const std::string head = l.substr(0, 40);
        std::smatch m;
        ASSERT_TRUE(std::regex_match(head, m, made)) << l.substr(0, 80);
        const int t = std::stoi(m[1].str());
        const int i = std::stoi(m[2].str());
        ASSERT_EQ(l, made_line("t" + std::to_string(t), i, lengths[(i + t) % 7]));
        ASSERT_GE(i, next[t]);
        next[t] = i + 1;
        ++written;
    }
    EXPECT_EQ(written + dropped, kThreads * kPerThread);
}

TEST(Console, ExitDoesNotWaitForAnUnreadPipe) {
    struct Case {
        const char* name;
        int (*leave)();
        int status;
    };
    const Case cases[] = {
        {"std::exit", [] { return 0; }, 0},
        {"drain, then std::_Exit",
         []() -> int {
             console::drain_before_exit();
             std::_Exit(3);
         },
         3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Pipe data;
        Child child(data.w, data.w, [&] {
            for (int i = 0; i < 2000; ++i) console::line(made_line("fill", i, kLineLength));
            if (console::flush(50ms)) return 12;  // nobody reads: it cannot be done
            return c.leave();
        });
        data.close_write();
        const auto status = child.wait_exit();
        ASSERT_TRUE(status) << "the process did not end with its console unread";
        EXPECT_EQ(*status, c.status);
        // What the pipe took is intact and in order.
        Reader reader({data.r});
        ASSERT_TRUE(reader.read());
        const auto& lines = reader.streams[0].lines;
        ASSERT_FALSE(lines.empty());
        for (std::size_t i = 0; i < lines.size(); ++i)
            ASSERT_EQ(lines[i], made_line("fill", static_cast<int>(i), kLineLength));
    }
}

TEST(Console, AClosedConsoleDropsLinesWithoutHarm) {
    for (const bool reader_gone : {true, false}) {
        SCOPED_TRACE(reader_gone ? "reader gone (EPIPE)" : "descriptor closed (EBADF)");
        Pipe data;
        if (reader_gone) data.close_read();
        const int fd = reader_gone ? data.w : -1;
        Child child(fd, fd, [] {
            for (int i = 0; i < 1000; ++i) {
                const std::string text = made_line("gone", i, kLineLength);
                i % 2 ? console::error_line(text) : console::line(text);
            }
            // Failed writes count as done: nothing is left waiting.
            return console::flush(kWatchdog) ? 0 : 13;
        });
        EXPECT_EQ(child.wait_exit(), std::optional<int>(0)) << "128 + 13 would be SIGPIPE";
    }
}

TEST(Console, ALineLongerThanTheBufferIsReportedAtOnce) {
    Pipe data;
    Child child(data.w, data.w, [] {
        console::line("before");
        console::line(std::string((std::size_t{1} << 20) + 1, 'x'));
        console::error_line("after");
        return console::flush(kWatchdog) ? 0 : 14;
    });
    data.close_write();
    Reader reader({data.r});
    ASSERT_TRUE(reader.read());
    ASSERT_EQ(child.wait_exit(), std::optional<int>(0));
    EXPECT_EQ(
        reader.streams[0].lines,
        (std::vector<std::string>{"before", "[console] 1 lines dropped: the console was not read", "after"}));
}

TEST(Console, ALineForAFileIsThereWhenTheCallReturns) {
    // Tests and hosts that send the console to a file read it right after the call. (In a child
    // too: this process starts no console thread, so that every child is forked from one thread.)
    Child capture(STDOUT_FILENO, STDERR_FILENO, [] {
        testing::internal::CaptureStdout();
        console::line("to the file");
        console::line("bad \xff byte, 中文");
        return testing::internal::GetCapturedStdout() == "to the file\nbad ? byte, 中文\n" ? 0 : 15;
    });
    EXPECT_EQ(capture.wait_exit(), std::optional<int>(0));

    // ...unless the writer is held up by an unread pipe on the other stream: then it returns anyway.
    Pipe err;
    char path[] = "/tmp/ns_console.XXXXXX";
    const int file = ::mkstemp(path);
    ASSERT_GE(file, 0);
    ::unlink(path);
    Child child(file, err.w, [] {
        for (int i = 0; i < kFloodLines; ++i) console::error_line(made_line("flood", i, kLineLength));
        for (int i = 0; i < 1000; ++i) console::line(made_line("file", i, kLineLength));
        return 0;
    });
    err.close_write();
    EXPECT_EQ(child.wait_exit(), std::optional<int>(0)) << "a line for a file waited for an unread pipe";
    ::close(file);
}

TEST(Console, ASinkTakesTheLinesOnTheCallersThread) {
    static std::vector<std::pair<bool, std::string>> got;
    static std::thread::id where;
    got.clear();
    console::set_sink([](bool is_error, std::string_view text) {
        got.emplace_back(is_error, std::string(text));
        where = std::this_thread::get_id();
    });
    testing::internal::CaptureStdout();
    console::line("one");
    console::error_line("two");
    console::set_sink(nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(got, (std::vector<std::pair<bool, std::string>>{{false, "one"}, {true, "two"}}));
    EXPECT_EQ(where, std::this_thread::get_id());
}

}  // namespace
}  // namespace ns
