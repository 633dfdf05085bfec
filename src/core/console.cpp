#include "core/console.hpp"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "core/encoding.hpp"

#if defined(_WIN32)
#include <windows.h>
#else
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#endif

namespace ns::console {

namespace {

using namespace std::chrono_literals;

// Far more than a pipe holds (64 KiB on Linux): a host that reads late loses nothing.
constexpr std::size_t kBufferBytes = std::size_t{1} << 20;
constexpr std::size_t kBufferLines = 16384;
// How long a line bound for a file waits for the writer before the console counts itself behind
// (and stops waiting until its queue is empty again).
constexpr auto kFileWait = 100ms;
// What exit gives the queue; an unread pipe would otherwise hold the process for good.
constexpr auto kExitDrain = 1500ms;

std::atomic<Sink> sink{nullptr};

// The bytes of one console line: well-formed UTF-8 (a byte that is not part of it, from an odd
// PIPE_NAME in the environment say, is shown as '?'), ended by a newline. Windows gets the line
// ends its text-mode streams always wrote.
std::string console_bytes(std::string_view text) {
    std::string s;
    s.reserve(text.size() + 2);
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t n = utf8_sequence_length(p + i, text.size() - i);
        if (n == 0) {
            s.push_back('?');
            ++i;
            continue;
        }
#if defined(_WIN32)
        if (text[i] == '\n') s.push_back('\r');
#endif
        s.append(text.substr(i, n));
        i += n;
    }
#if defined(_WIN32)
    s.push_back('\r');
#endif
    s.push_back('\n');
    return s;
}

#if defined(_WIN32)

HANDLE stream_handle(bool is_error) { return GetStdHandle(is_error ? STD_ERROR_HANDLE : STD_OUTPUT_HANDLE); }

bool never_stalls(bool is_error) {
    const HANDLE h = stream_handle(is_error);
    return h != nullptr && h != INVALID_HANDLE_VALUE && GetFileType(h) == FILE_TYPE_DISK;
}

// Straight to the handle: the C runtime's stream lock, held across a blocked write, would stop
// the runtime's own flush at exit.
void write_whole(bool is_error, const std::string& bytes) noexcept {
    const HANDLE h = stream_handle(is_error);
    if (h == nullptr || h == INVALID_HANDLE_VALUE) return;
    const char* p = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
        DWORD n = 0;
        const DWORD chunk = left > (DWORD{1} << 30) ? (DWORD{1} << 30) : static_cast<DWORD>(left);
        if (!WriteFile(h, p, chunk, &n, nullptr) || n == 0) return;  // a closed console: dropped
        p += n;
        left -= n;
    }
}

#else

bool never_stalls(bool is_error) {
    struct stat st {};
    return ::fstat(is_error ? STDERR_FILENO : STDOUT_FILENO, &st) == 0 && S_ISREG(st.st_mode);
}

// Straight to the descriptor: stdio's stream lock, held across a blocked write, would stop
// exit's own flush of the streams.
void write_whole(bool is_error, const std::string& bytes) noexcept {
    const int fd = is_error ? STDERR_FILENO : STDOUT_FILENO;
    const char* p = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, p, left);
        if (n > 0) {
            p += n;
            left -= static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // A descriptor the host made non-blocking: wait here, on our own thread.
            pollfd pfd{fd, POLLOUT, 0};
            if (::poll(&pfd, 1, -1) >= 0 || errno == EINTR) continue;
            return;
        }
        if (n < 0 && errno == EPIPE) {
            // Our writes run with SIGPIPE blocked: take the one this write left pending.
            sigset_t pipe_only;
            sigemptyset(&pipe_only);
            sigaddset(&pipe_only, SIGPIPE);
            const timespec now{0, 0};
            ::sigtimedwait(&pipe_only, nullptr, &now);
        }
        return;  // a closed or broken console: the line is dropped
    }
}

#endif

// The queue and its writer thread. One per process, never destroyed: lines may still come from
// exit handlers and static destructors, and a writer blocked on an unread pipe cannot be joined.
class Writer {
public:
    explicit Writer(Writer* parent) : parent_(parent) {}

    void submit(bool is_error, std::string bytes, bool wait_written) {
        std::unique_lock lock(mutex_);
        if (!started_) start_locked();
        if (dropped_ > 0) note_drops_locked();
        if (dropped_ > 0 || queued_bytes_ + bytes.size() > kBufferBytes || queue_.size() >= kBufferLines) {
            if (dropped_++ == 0) dropped_is_error_ = is_error;
            note_drops_locked();  // a line longer than the whole buffer, behind nothing
            return;
        }
        const std::uint64_t seq = push_locked(std::move(bytes), is_error);
        if (!(wait_written || exiting_) || behind_) return;
        if (!written_.wait_for(lock, kFileWait, [&] { return last_written_ >= seq || behind_; }))
            behind_ = true;
    }

    bool flush(std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex_);
        if (!started_) start_locked();
        if (dropped_ > 0) note_drops_locked();
        const std::uint64_t target = last_queued_;
        const bool done = written_.wait_for(lock, limit, [&] { return last_written_ >= target; });
        if (!done) behind_ = true;
        return done;
    }

    void drain_at_exit() {
        {
            std::lock_guard lock(mutex_);
            exiting_ = true;
        }
        flush(std::chrono::duration_cast<std::chrono::milliseconds>(kExitDrain));
    }

private:
    struct Entry {
        std::string bytes;
        bool is_error = false;
        std::uint64_t seq = 0;
    };

    std::uint64_t push_locked(std::string bytes, bool is_error) {
        const std::uint64_t seq = last_queued_ + 1;
        queued_bytes_ += bytes.size();
        queue_.push_back(Entry{std::move(bytes), is_error, seq});
        last_queued_ = seq;
        queued_.notify_one();
        return seq;
    }

    // Drops end, and are reported, once the queue is down to half: a reader that has just begun
    // to catch up would otherwise get a report between every few lines.
    void note_drops_locked() noexcept {
        if (dropped_ == 0 || queued_bytes_ > kBufferBytes / 2 || queue_.size() > kBufferLines / 2) return;
        try {
            push_locked(console_bytes("[console] " + std::to_string(dropped_) +
                                      " lines dropped: the console was not read"),
                        dropped_is_error_);
            dropped_ = 0;
        } catch (...) {
            // Out of memory: the count stays and is reported with the next room.
        }
    }

    void start_locked() noexcept {
        try {
#if !defined(_WIN32)
            // The thread is born with every signal blocked: interrupts are the event loop's, and a
            // write to a closed pipe fails with EPIPE instead of ending the process.
            sigset_t all, old;
            sigfillset(&all);
            pthread_sigmask(SIG_SETMASK, &all, &old);
            struct Restore {
                sigset_t* old;
                ~Restore() { pthread_sigmask(SIG_SETMASK, old, nullptr); }
            } restore{&old};
#endif
            std::thread([this] { run(); }).detach();
            started_ = true;
        } catch (...) {
            // No thread now: lines queue up (and overflow) until a later line starts one.
            return;
        }
        static std::once_flag exit_handler;
        std::call_once(exit_handler, [] { std::atexit(&drain_before_exit); });
    }

    void run() noexcept {
        for (;;) {
            try {
                write_next();
            } catch (...) {
                // Nothing here throws in practice; the writer must outlive whatever does.
            }
        }
    }

    void write_next() {
        std::unique_lock lock(mutex_);
        queued_.wait(lock, [&] { return !queue_.empty(); });
        Entry e = std::move(queue_.front());
        queue_.pop_front();
        queued_bytes_ -= e.bytes.size();
        note_drops_locked();
        lock.unlock();
        write_whole(e.is_error, e.bytes);
        e.bytes = std::string();
        lock.lock();
        last_written_ = e.seq;
        if (queue_.empty()) behind_ = false;
        written_.notify_all();
    }

    Writer* const parent_;  // after a fork, the parent's writer: left as it was, never used

    std::mutex mutex_;
    std::condition_variable queued_;
    std::condition_variable written_;
    std::deque<Entry> queue_;
    std::size_t queued_bytes_ = 0;
    std::uint64_t last_queued_ = 0;
    std::uint64_t last_written_ = 0;
    std::uint64_t dropped_ = 0;
    bool dropped_is_error_ = false;
    bool started_ = false;
    bool behind_ = false;   // a waiting line gave up: no more waits until the queue is empty
    bool exiting_ = false;  // exit has begun: lines wait for the writer like lines for a file
};

std::atomic<Writer*> current_writer{nullptr};

Writer& writer() {
    static const bool made = [] {
        current_writer.store(new Writer(nullptr));
#if !defined(_WIN32)
        // A forked child has no writer thread and must not write the parent's queue a second
        // time: it starts afresh, lazily, like the parent did.
        pthread_atfork(nullptr, nullptr, [] { current_writer.store(new Writer(current_writer.load())); });
#endif
        return true;
    }();
    (void)made;
    return *current_writer.load();
}

void emit(bool is_error, std::string_view text) {
    if (const Sink s = sink.load()) return s(is_error, text);
    writer().submit(is_error, console_bytes(text), never_stalls(is_error));
}

}  // namespace

void setup() {
#if defined(_WIN32)
    // A real console shows our UTF-8 bytes as text (the Chinese lines included); pipes and files
    // get the bytes as they are.
    SetConsoleOutputCP(CP_UTF8);
#endif
    // The console writes the descriptors itself; these serve whatever else uses stdio.
    std::setvbuf(stdout, nullptr, _IOLBF, 1 << 16);
    std::setvbuf(stderr, nullptr, _IONBF, 0);
}

void line(std::string_view text) { emit(false, text); }

void error_line(std::string_view text) { emit(true, text); }

bool flush(std::chrono::milliseconds limit) { return writer().flush(limit); }

void drain_before_exit() { writer().drain_at_exit(); }

void set_sink(Sink s) { sink.store(s); }

}  // namespace ns::console
