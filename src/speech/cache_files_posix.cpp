#include "speech/cache_files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

#include "core/console.hpp"
#include "core/errors.hpp"

namespace ns {

namespace {

std::string os_error(int err, const std::string& path) { return errno_text(err) + ": '" + path + "'"; }

}  // namespace

std::string default_temp_dir() {
    const char* tmp = std::getenv("TMPDIR");
    return tmp && *tmp ? tmp : "/tmp";
}

namespace {

struct Descriptor {
    int fd;
    explicit Descriptor(int d) : fd(d) {}
    ~Descriptor() { ::close(fd); }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
};
using Folder = std::shared_ptr<const Descriptor>;

// `path` as our own folder, made when missing: a real directory (a link or another user's would
// let someone else choose or read what we play), of this user, closed to everyone else. Nothing,
// with `why`, when it is not.
Folder open_checked(const std::string& path, std::string& why) {
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
        why = std::strerror(errno);
        return nullptr;
    }
    // Never followed: whatever is at the path now is what gets checked and kept.
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        const int err = errno;
        struct stat st {};
        if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
            why = "is a symbolic link";
        } else if (::lstat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
            why = "is not a directory";
        } else {
            why = std::strerror(err);
        }
        return nullptr;
    }
    auto folder = std::make_shared<const Descriptor>(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        why = std::strerror(errno);
        return nullptr;
    }
    if (!S_ISDIR(st.st_mode)) {
        why = "is not a directory";
        return nullptr;
    }
    if (st.st_uid != ::geteuid()) {
        why = "is owned by another user (uid " + std::to_string(st.st_uid) + ")";
        return nullptr;
    }
    // Ours, but open to others (a umask, an older run): narrowed rather than refused, which would
    // turn the cache off for good. Entries others put there meanwhile are never served (the owner
    // check of each entry).
    if ((st.st_mode & 07777) != 0700 && ::fchmod(fd, 0700) != 0) {
        why = std::strerror(errno);
        return nullptr;
    }
    return folder;
}

// Inside the folder, without following a link, and without waiting: opening a FIFO planted in an
// entry's place would otherwise wait for a writer (entry_usable refuses anything but a regular
// file).
int open_entry(const Descriptor& folder, const std::string& name) {
    return ::openat(folder.fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
}

// A regular file of ours, of at most `max_size` bytes: anything else someone may have put there.
bool entry_usable(const struct stat& st, std::size_t max_size) {
    return S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
           static_cast<std::uint64_t>(st.st_size) <= max_size;
}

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

std::optional<Bytes> read_entry(const Descriptor& folder, const std::string& name, std::size_t max_size,
                                ReadRoom room, FileStamp* stamp) {
    const std::int64_t taken_ns = realtime_ns();  // before the file is looked at
    const int fd = open_entry(folder, name);
    if (fd < 0) return std::nullopt;
    struct stat st {};
    std::optional<Bytes> out;
    if (::fstat(fd, &st) == 0 && entry_usable(st, max_size)) {
        const auto size = static_cast<std::size_t>(st.st_size);
        Bytes data = buffer_for(size, room);
        std::size_t got = 0;  // of the file's bytes
        for (;;) {
            // Past the size fstat gave, a small probe finds the end without growing the buffer.
            std::uint8_t probe[4096];
            const bool past = room.front + got == data.size();
            const ssize_t n =
                past ? ::read(fd, probe, sizeof probe)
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

ReadAtOnce read_entry_at_once(const Descriptor& folder, const std::string& name, std::size_t max_size,
                              ReadRoom room, std::size_t at_most, FileStamp* stamp) {
#ifdef RWF_NOWAIT
    const std::int64_t taken_ns = realtime_ns();  // before the file is looked at
    const int fd = open_entry(folder, name);
    if (fd < 0) return {true, std::nullopt};
    ReadAtOnce out;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !entry_usable(st, max_size)) {
        out.done = true;
    } else if (static_cast<std::uint64_t>(st.st_size) <= at_most) {
        const auto size = static_cast<std::size_t>(st.st_size);
        Bytes data = buffer_for(size, room);
        std::size_t got = 0;
        for (;;) {
            // Past the size fstat gave, one byte more tells the end from a file still growing,
            // which CacheFolder::read sorts out.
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
    (void)folder, (void)name, (void)max_size, (void)room, (void)at_most, (void)stamp;
    return {};
#endif
}

// All of `data`, or the error.
int write_all(int fd, const char* data, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::write(fd, data + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno;
        done += static_cast<std::size_t>(n);
    }
    return 0;
}

// A temporary of ours in the folder, made new; -1 with errno.
int create_temporary(const Descriptor& folder, const std::string& tmp) {
    return ::openat(folder.fd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
}

std::mutex entry_renames;

class PosixEntryWriter final : public CacheFolder::EntryWriter {
public:
    PosixEntryWriter(std::shared_ptr<const Descriptor> folder, std::string folder_path, std::string name,
                     std::string tmp, int fd)
        : folder_(std::move(folder)),
          folder_path_(std::move(folder_path)),
          name_(std::move(name)),
          tmp_(std::move(tmp)),
          fd_(fd) {}
    ~PosixEntryWriter() override {
        if (fd_ >= 0) ::close(fd_);
        if (!placed_) ::unlinkat(folder_->fd, tmp_.c_str(), 0);
    }

    std::string append(std::string_view bytes) override {
        if (fd_ < 0) return os_error(EBADF, folder_path_ + "/" + tmp_);
        if (const int err = write_all(fd_, bytes.data(), bytes.size()))
            return os_error(err, folder_path_ + "/" + tmp_);
        return {};
    }

    std::string commit(const std::string& marks) override {
        if (fd_ < 0) return os_error(EBADF, folder_path_ + "/" + tmp_);
        int err = ::fsync(fd_) != 0 ? errno : 0;
        if (::close(fd_) != 0 && !err) err = errno;
        fd_ = -1;
        if (err) return os_error(err, folder_path_ + "/" + name_);
        // The marks go into place first: an entry that is there has the marks written with it.
        const std::string marks_entry = marks_name(name_), marks_tmp = temporary_name(marks_entry);
        const int mfd = create_temporary(*folder_, marks_tmp);
        if (mfd < 0) return os_error(errno, folder_path_ + "/" + marks_tmp);
        err = write_all(mfd, marks.data(), marks.size());
        if (!err && ::fsync(mfd) != 0) err = errno;
        if (::close(mfd) != 0 && !err) err = errno;
        // Two writes of one entry (a speak and a play of the same text) each rename the pair in
        // one step, so that the entry left is one synthesis's audio with its own marks.
        std::lock_guard lock(entry_renames);
        if (!err && ::renameat(folder_->fd, marks_tmp.c_str(), folder_->fd, marks_entry.c_str()) != 0)
            err = errno;
        if (err) {
            ::unlinkat(folder_->fd, marks_tmp.c_str(), 0);
            return os_error(err, folder_path_ + "/" + marks_entry);
        }
        if (::renameat(folder_->fd, tmp_.c_str(), folder_->fd, name_.c_str()) != 0) {
            err = errno;
            // Else the entry already there would be given these marks.
            ::unlinkat(folder_->fd, marks_entry.c_str(), 0);
            return os_error(err, folder_path_ + "/" + name_);
        }
        placed_ = true;
        return {};
    }

private:
    std::shared_ptr<const Descriptor> folder_;
    std::string folder_path_, name_, tmp_;
    int fd_;
    bool placed_ = false;
};

std::unique_ptr<CacheFolder::EntryWriter> begin_entry(std::shared_ptr<const Descriptor> folder,
                                                      const std::string& folder_path, const std::string& name,
                                                      std::string& failure) {
    const std::string tmp = temporary_name(name);
    const int fd = create_temporary(*folder, tmp);
    if (fd < 0) {
        failure = os_error(errno, folder_path + "/" + tmp);
        return nullptr;
    }
    return std::make_unique<PosixEntryWriter>(std::move(folder), folder_path, name, tmp, fd);
}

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
#elif defined(__linux__) && \
    (defined(__x86_64__) || defined(__aarch64__) || defined(__i386__) || defined(__riscv))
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

std::shared_ptr<const FileBytes> open_entry_in_memory(const Descriptor& folder, const std::string& name,
                                                      std::size_t max_size, FileStamp& stamp) {
    const std::int64_t taken_ns = realtime_ns();  // before the file is looked at
    const int fd = open_entry(folder, name);
    if (fd < 0) return nullptr;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !entry_usable(st, max_size) ||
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

// Our own temporaries in the folder older than kStaleTemporaryNs are removed; `stale_at` is set to
// when the first of those left becomes as old (0: none left).
std::size_t clear_temporaries(const Descriptor& folder, std::int64_t& stale_at) {
    stale_at = 0;
    const int fd = ::openat(folder.fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return 0;
    DIR* dir = ::fdopendir(fd);
    if (!dir) {
        ::close(fd);
        return 0;
    }
    const std::int64_t now = realtime_ns();
    std::size_t removed = 0;
    while (const dirent* e = ::readdir(dir)) {
        const std::string name = e->d_name;
        struct stat st {};
        if (!is_temporary_name(name) || ::fstatat(folder.fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISREG(st.st_mode) || st.st_uid != ::geteuid())
            continue;
        const std::int64_t modified = std::int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
        if (now - modified < kStaleTemporaryNs) {
            const std::int64_t at = modified + kStaleTemporaryNs;
            stale_at = stale_at == 0 ? at : std::min(stale_at, at);
        } else if (::unlinkat(folder.fd, name.c_str(), 0) == 0) {
            ++removed;
        }
    }
    ::closedir(dir);
    return removed;
}

}  // namespace

struct CacheFolder::State {
    std::mutex mutex;
    Folder current;       // under `mutex`; nothing while no good folder is at the path
    std::string refused;  // under `mutex`: why, as last printed
    // Under `mutex`: when to look again for temporaries that were too young to remove at the
    // start (0: no need); a write after that time does it.
    std::int64_t sweep_again_ns = 0;

    // The folder for one use: the one held, unless it was deleted (a directory without a link),
    // then whatever a new look at the path finds, made again when missing and checked as at the
    // start. Nothing when that is not a good one.
    Folder use(const std::string& path) {
        std::lock_guard lock(mutex);
        if (current) {
            struct stat st {};
            if (::fstat(current->fd, &st) == 0 && st.st_nlink > 0) return current;
            current.reset();
        }
        std::string why;
        current = open_checked(path, why);
        if (current) {
            refused.clear();
        } else if (why != refused) {
            // Once per change: every request meets the same refusal until the folder changes.
            console::line(cache_refusal_line(path, why));
            refused = why;
        }
        return current;
    }
};

CacheFolder::CacheFolder(std::string path, std::unique_ptr<State> state)
    : path_(std::move(path)), state_(std::move(state)) {}

CacheFolder::~CacheFolder() = default;

std::shared_ptr<CacheFolder> CacheFolder::open(const std::string& path, std::string& why) {
    why.clear();
    auto state = std::make_unique<State>();
    state->current = open_checked(path, why);
    if (!state->current) return nullptr;
    std::shared_ptr<CacheFolder> folder(new CacheFolder(path, std::move(state)));
    folder->clear_stale_temporaries();
    return folder;
}

std::optional<Bytes> CacheFolder::read(const std::string& name, std::size_t max_size, ReadRoom room,
                                       FileStamp* stamp) const {
    const Folder folder = state_->use(path_);
    if (!folder) return std::nullopt;
    return read_entry(*folder, name, max_size, room, stamp);
}

ReadAtOnce CacheFolder::read_at_once(const std::string& name, std::size_t max_size, ReadRoom room,
                                     std::size_t at_most, FileStamp* stamp) const {
    const Folder folder = state_->use(path_);
    if (!folder) return {true, std::nullopt};
    return read_entry_at_once(*folder, name, max_size, room, at_most, stamp);
}

std::shared_ptr<const FileBytes> CacheFolder::open_in_memory(const std::string& name, std::size_t max_size,
                                                             FileStamp& stamp) const {
    const Folder folder = state_->use(path_);
    if (!folder) return nullptr;
    return open_entry_in_memory(*folder, name, max_size, stamp);
}

std::unique_ptr<CacheFolder::EntryWriter> CacheFolder::begin_write(const std::string& name,
                                                                   std::string& failure) const {
    failure.clear();
    const Folder folder = state_->use(path_);
    if (!folder) return nullptr;  // the refusal was printed
    return begin_entry(folder, path_, name, failure);
}

std::string CacheFolder::write(const std::string& name, const Bytes& data, const std::string& marks) const {
    const Folder folder = state_->use(path_);
    if (!folder) return {};  // the refusal was printed
    std::string failure;
    if (auto writer = begin_entry(folder, path_, name, failure)) {
        failure = writer->append(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
        if (failure.empty()) failure = writer->commit(marks);
    }
    bool sweep = false;
    {
        std::lock_guard lock(state_->mutex);
        if (state_->sweep_again_ns != 0 && realtime_ns() >= state_->sweep_again_ns) {
            state_->sweep_again_ns = 0;
            sweep = true;
        }
    }
    if (sweep) clear_stale_temporaries();
    return failure;
}

std::size_t CacheFolder::clear_stale_temporaries() const {
    const Folder folder = state_->use(path_);
    if (!folder) return 0;
    std::int64_t stale_at = 0;
    const std::size_t removed = clear_temporaries(*folder, stale_at);
    // A service killed just before this start left some too young to tell from another's write:
    // looked at once more when they are old enough.
    std::lock_guard lock(state_->mutex);
    state_->sweep_again_ns = stale_at;
    return removed;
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
