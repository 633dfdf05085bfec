#include "speech/cache_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "core/errors.hpp"

namespace ns {

namespace {

std::string os_error(int err, const std::string& path) { return errno_text(err) + ": '" + path + "'"; }

}  // namespace

std::string default_temp_dir() {
    const char* tmp = std::getenv("TMPDIR");
    return tmp && *tmp ? tmp : "/tmp";
}

std::string prepare_private_dir(const std::string& path) {
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return std::strerror(errno);
    // Whatever is there now must be our own real directory: a link or another user's directory
    // would let someone else choose or read what we play.
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return std::strerror(errno);
    if (S_ISLNK(st.st_mode)) return "is a symbolic link";
    if (!S_ISDIR(st.st_mode)) return "is not a directory";
    if (st.st_uid != ::geteuid()) return "is owned by another user (uid " + std::to_string(st.st_uid) + ")";
    return {};
}

namespace {

// Without following a link, and without waiting: opening a FIFO planted in an entry's place would
// otherwise wait for a writer (the type check after it refuses anything but a regular file).
int open_entry(const std::string& path) { return ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK); }

std::int64_t realtime_ns() {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return std::int64_t(now.tv_sec) * 1000000000 + now.tv_nsec;
}

FileStamp stamp_of(const struct stat& st, std::int64_t taken_ns) {
    FileStamp s;
    s.known = true;
    s.taken_ns = taken_ns;
    s.device = static_cast<std::uint64_t>(st.st_dev);
    s.inode = static_cast<std::uint64_t>(st.st_ino);
    s.size = static_cast<std::uint64_t>(st.st_size);
    s.modified_ns = std::int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    s.changed_ns = std::int64_t(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
    return s;
}

// The stamp of what was read: what fstat gave before, unless the file changed while read (then no
// version of it names these bytes).
FileStamp stamp_after_read(int fd, const struct stat& before, std::int64_t taken_ns, std::size_t got) {
    struct stat after {};
    if (got != static_cast<std::size_t>(before.st_size) || ::fstat(fd, &after) != 0) return {};
    const FileStamp stamp = stamp_of(before, taken_ns);
    return stamp_of(after, taken_ns).same_file(stamp) ? stamp : FileStamp{};
}

Bytes buffer_for(std::size_t size, ReadRoom room) {
    Bytes data;
    data.reserve(room.front + size + room.back);
    data.resize(room.front + size);
    return data;
}

}  // namespace

std::optional<Bytes> read_whole_file(const std::string& path, std::size_t max_size, ReadRoom room, FileStamp* stamp) {
    const std::int64_t taken_ns = realtime_ns();  // before the file is looked at
    const int fd = open_entry(path);
    if (fd < 0) return std::nullopt;
    struct stat st {};
    std::optional<Bytes> out;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) <= max_size) {
        const auto size = static_cast<std::size_t>(st.st_size);
        Bytes data = buffer_for(size, room);
        std::size_t got = 0;  // of the file's bytes
        for (;;) {
            // Past the size fstat gave, a small probe finds the end without growing the buffer.
            std::uint8_t probe[4096];
            const bool past = room.front + got == data.size();
            const ssize_t n = past ? ::read(fd, probe, sizeof probe)
                                   : ::read(fd, data.data() + room.front + got, data.size() - room.front - got);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                if (n == 0) {
                    data.resize(room.front + got);
                    out = std::move(data);
                    if (stamp) *stamp = stamp_after_read(fd, st, taken_ns, got);
                }
                break;
            }
            if (past && got + static_cast<std::size_t>(n) > max_size) break;  // grown since fstat: unusable
            if (past) data.insert(data.end(), probe, probe + n);
            got += static_cast<std::size_t>(n);
        }
    }
    ::close(fd);
    return out;
}

ReadAtOnce read_whole_file_at_once(const std::string& path, std::size_t max_size, ReadRoom room, std::size_t at_most,
                                   FileStamp* stamp) {
#ifdef RWF_NOWAIT
    const std::int64_t taken_ns = realtime_ns();  // before the file is looked at
    const int fd = open_entry(path);
    if (fd < 0) return {true, std::nullopt};
    ReadAtOnce out;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > max_size) {
        out.done = true;
    } else if (static_cast<std::uint64_t>(st.st_size) <= at_most) {
        const auto size = static_cast<std::size_t>(st.st_size);
        Bytes data = buffer_for(size, room);
        std::size_t got = 0;
        for (;;) {
            // Past the size fstat gave, one byte more tells the end from a file still growing,
            // which read_whole_file sorts out.
            std::uint8_t probe;
            const bool past = got == size;
            iovec iov{past ? &probe : data.data() + room.front + got, past ? 1 : size - got};
            const ssize_t n = ::preadv2(fd, &iov, 1, static_cast<off_t>(got), RWF_NOWAIT);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 || (past && n > 0)) break;  // not in memory, not supported here, or grown
            if (n == 0) {
                data.resize(room.front + got);
                out = {true, std::move(data)};
                if (stamp) *stamp = stamp_after_read(fd, st, taken_ns, got);
                break;
            }
            got += static_cast<std::size_t>(n);
        }
    }
    ::close(fd);
    return out;
#else
    (void)path, (void)max_size, (void)room, (void)at_most, (void)stamp;
    return {};
#endif
}

std::string write_whole_file(const std::string& path, const Bytes& data) {
    const std::string tmp = temporary_name(path);
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return os_error(errno, tmp);
    std::size_t done = 0;
    int err = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            err = errno;
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    if (!err && ::fsync(fd) != 0) err = errno;
    if (::close(fd) != 0 && !err) err = errno;
    if (!err && ::rename(tmp.c_str(), path.c_str()) != 0) err = errno;
    if (!err) return {};
    ::unlink(tmp.c_str());
    return os_error(err, path);
}

namespace {

class OpenFile final : public FileBytes {
public:
    OpenFile(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
    ~OpenFile() override { ::close(fd_); }
    OpenFile(const OpenFile&) = delete;
    OpenFile& operator=(const OpenFile&) = delete;

    std::uint64_t size() const override { return size_; }
    int descriptor() const override { return fd_; }
    std::size_t read_at(std::uint8_t* dst, std::uint64_t offset, std::size_t n) const override {
        std::size_t got = 0;
        while (got < n) {
            const ssize_t r = ::pread(fd_, dst + got, n - got, static_cast<off_t>(offset + got));
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) break;
            got += static_cast<std::size_t>(r);
        }
        return got;
    }

private:
    int fd_;
    std::uint64_t size_;
};

#if defined(SYS_cachestat)
constexpr long kCachestat = SYS_cachestat;
#elif defined(__linux__) && (defined(__x86_64__) || defined(__aarch64__) || defined(__i386__) || defined(__riscv))
constexpr long kCachestat = 451;  // headers older than the call: its number in the shared table
#else
constexpr long kCachestat = -1;
#endif

// Whether every page of the file is in the page cache (cachestat, Linux 6.5); false where the
// system cannot tell.
bool all_in_memory(int fd, std::uint64_t size) {
    // A kernel without the call says so once: later hits do not ask again.
    static std::atomic<bool> unsupported{kCachestat < 0};
    if (unsupported.load(std::memory_order_relaxed)) return false;
    struct Range {
        std::uint64_t offset, length;
    } range{0, 0};  // length 0: to the end
    struct Stat {
        std::uint64_t cached, dirty, writeback, evicted, recently_evicted;
    } st{};
    if (::syscall(kCachestat, fd, &range, &st, 0) != 0) {
        if (errno == ENOSYS) unsupported = true;
        return false;
    }
    const auto page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
    return st.cached >= (size + page - 1) / page;
}

}  // namespace

std::shared_ptr<const FileBytes> open_in_memory(const std::string& path, std::size_t max_size, FileStamp& stamp) {
    const std::int64_t taken_ns = realtime_ns();  // before the file is looked at
    const int fd = open_entry(path);
    if (fd < 0) return nullptr;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > max_size ||
        !all_in_memory(fd, static_cast<std::uint64_t>(st.st_size))) {
        ::close(fd);
        return nullptr;
    }
    stamp = stamp_of(st, taken_ns);
    try {
        return std::make_shared<const OpenFile>(fd, static_cast<std::uint64_t>(st.st_size));
    } catch (...) {
        ::close(fd);
        throw;
    }
}

bool settled(const FileStamp& stamp) {
    if (!stamp.known) return false;
    constexpr std::int64_t kSecond = 1'000'000'000;
    // A change time without a fraction of a second comes from a file system that keeps none (or,
    // once in a billion, falls on the second): then its step may be up to two seconds.
    const std::int64_t margin = stamp.changed_ns % kSecond == 0 ? 2 * kSecond + kSettleNs : kSettleNs;
    return stamp.taken_ns - stamp.changed_ns >= margin;
}

}  // namespace ns
