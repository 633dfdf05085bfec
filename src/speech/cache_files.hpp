#pragma once
// The speech cache's files, in each system's own terms: a folder that only this user can use, held
// open, and entries read whole and written whole (under a temporary name, renamed into place, so
// that no reader nor a later run after a crash finds a partial entry).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/bytes.hpp"
#include "core/encoding.hpp"
#include "link/file_bytes.hpp"

namespace ns {

// Where the cache folder goes when nothing is configured: TMPDIR or /tmp; on Windows the user's
// temporary folder.
std::string default_temp_dir();

// Where a read puts the file in its buffer: `front` zero bytes before it, `back` bytes of spare
// capacity after it (for headers and a trailer written around it later).
struct ReadRoom {
    std::size_t front = 0;
    std::size_t back = 0;
};

// What tells one version of an entry from another: entries are replaced by renaming a new file
// into place, and anything else that changes a file moves its change time. Not taken (`known`
// false) where a system does not give it cheaply (Windows). `taken_ns`: the system clock just
// before the file was looked at.
struct FileStamp {
    bool known = false;
    std::uint64_t device = 0, inode = 0, size = 0;
    std::int64_t modified_ns = 0, changed_ns = 0;
    std::int64_t taken_ns = 0;
    // The same version of the file (when it was looked at does not count).
    bool same_file(const FileStamp& o) const {
        return known && o.known && device == o.device && inode == o.inode && size == o.size &&
               modified_ns == o.modified_ns && changed_ns == o.changed_ns;
    }
};

// Whether a stamp tells its version from any later change: file times move in steps of the
// system's clock tick, so a change in the same step as the stamp's change time would leave it as
// it was. Settled once the change time is kSettleNs older than the look at the file (2 s on file
// systems whose times have no fraction of a second, such as ext4 with small inodes or FAT).
inline constexpr std::int64_t kSettleNs = 100'000'000;
bool settled(const FileStamp& stamp);

// What a read that must not wait for the disk gave (CacheFolder::read_at_once).
struct ReadAtOnce {
    bool done = false;
    std::optional<Bytes> data;
};

// The cache folder, held open while the service runs: every entry is opened, created and renamed
// inside the folder that was checked, named by its file name only ("{key}.wav"), so that nobody
// can swap the folder, or a link to another, under us (on Unix relative to the folder's
// descriptor; on Windows by a path that the held folder keeps leading to it).
//
// The folder is ours: a real directory (no link), owned by this user and closed to everyone else
// (a looser mode, left by a umask or an older run, is narrowed to this user alone). An entry is
// served only when it is a regular file of this user; anything else is a miss, and the next
// synthesis replaces it.
//
// On Unix, a folder deleted while the service runs (deleting it empties the cache) is made again
// at its next use and checked as at the start; until a use finds a good one, the cache is not
// used (every read a miss, every write left out) and the refusal is printed once. On Windows the
// folder is held open without delete sharing, so that it cannot be deleted or renamed meanwhile.
//
// Thread-safe: the store reads and writes on threads of its own.
class CacheFolder {
public:
    // Opens `path` (made for this user alone when missing), checks it and clears our own
    // temporaries left there by a run that was killed in the middle of a write. Nothing, with
    // `why` set, when it cannot be used (a link, not a directory, another user's).
    static std::shared_ptr<CacheFolder> open(const std::string& path, std::string& why);

    ~CacheFolder();
    CacheFolder(const CacheFolder&) = delete;
    CacheFolder& operator=(const CacheFolder&) = delete;

    const std::string& path() const { return path_; }

    // The entry `name`, read into a buffer with `room` around it; nothing when there is no such
    // regular file of ours, it is larger than `max_size`, or it cannot be read. `stamp`, when
    // given, is set to the stamp of what was read.
    std::optional<Bytes> read(const std::string& name, std::size_t max_size, ReadRoom room,
                              FileStamp* stamp = nullptr) const;

    // read() without waiting for the disk: `done` is false, and nothing was read, when the entry
    // is larger than `at_most`, is not all in memory already, or the system cannot tell (then
    // read() must be asked, where waiting does no harm). Done, its `data` is what read() would
    // give.
    ReadAtOnce read_at_once(const std::string& name, std::size_t max_size, ReadRoom room, std::size_t at_most,
                            FileStamp* stamp = nullptr) const;

    // The entry left where it is, for the link to send from it (FileBytes), with its stamp: only
    // a regular file of ours of at most `max_size` bytes that the system holds all in memory
    // already, so that sending it never waits for the disk. Nothing otherwise, or where the
    // system cannot tell (Windows, kernels without cachestat).
    std::shared_ptr<const FileBytes> open_in_memory(const std::string& name, std::size_t max_size,
                                                    FileStamp& stamp) const;

    // Writes `data` as the entry `name` under a temporary name in the folder, flushed and renamed
    // into place (replacing an entry there), with `marks` (a JSON array) as its marks file
    // (marks_name), renamed into place just before it. Returns the failure's text (the system's
    // error and the entry's path), or an empty text, also when the folder cannot be used just now.
    std::string write(const std::string& name, const Bytes& data, const std::string& marks = "[]") const;

    // An entry written as its audio arrives: appended to a temporary of its own in the folder,
    // then flushed and renamed into place with its marks as write() does. A writer that goes
    // without commit() removes its temporary. Nothing, with `failure` set (empty when the folder
    // cannot be used just now), when the temporary cannot be made.
    class EntryWriter {
    public:
        virtual ~EntryWriter() = default;
        // The failure's text, or an empty text.
        virtual std::string append(std::string_view bytes) = 0;
        virtual std::string commit(const std::string& marks) = 0;
    };
    std::unique_ptr<EntryWriter> begin_write(const std::string& name, std::string& failure) const;

    // Removes our own temporaries (temporary_name) older than kStaleTemporaryNs. Returns how many.
    std::size_t clear_stale_temporaries() const;

    struct State;

private:
    CacheFolder(std::string path, std::unique_ptr<State> state);

    std::string path_;
    std::unique_ptr<State> state_;
};

// How old a temporary of ours must be to count as left by a killed run. A younger one may be the
// write in progress of another service of this user sharing the folder: removing it would make
// that write fail. A whole entry is written and flushed in far less than this, and every write
// moves the file's time.
inline constexpr std::int64_t kStaleTemporaryNs = 60'000'000'000;

// "缓存目录不可用，本次运行不使用缓存: {path}: {why}"
inline std::string cache_refusal_line(const std::string& path, const std::string& why) {
    return "缓存目录不可用，本次运行不使用缓存: " + path + ": " + why;
}

// The marks of the entry `name` ("{key}.wav" -> "{key}.marks.json"): a JSON array of
// {"type","text","offset_ms","duration_ms"}, offsets from the start of the entry's audio.
inline std::string marks_name(const std::string& name) {
    const std::string_view entry(name);
    return std::string(entry.substr(0, entry.ends_with(".wav") ? entry.size() - 4 : entry.size())) +
           ".marks.json";
}

// Whether `name` is one of temporary_name's names for an entry or its marks ("{32 hex}.wav.{16
// hex}.tmp", "{32 hex}.marks.json.{16 hex}.tmp").
inline bool is_temporary_name(std::string_view name) {
    auto hex = [&](std::size_t at, std::size_t n) {
        if (at + n > name.size()) return false;
        for (std::size_t i = at; i < at + n; ++i)
            if (!((name[i] >= '0' && name[i] <= '9') || (name[i] >= 'a' && name[i] <= 'f'))) return false;
        return true;
    };
    for (const std::string_view kind : {std::string_view(".wav."), std::string_view(".marks.json.")}) {
        const std::size_t tail = 32 + kind.size();
        if (name.size() == tail + 16 + 4 && hex(0, 32) && name.substr(32, kind.size()) == kind &&
            hex(tail, 16) && name.substr(tail + 16) == ".tmp")
            return true;
    }
    return false;
}

// "{name}.{16 random hex digits}.tmp": where an entry is written before the rename.
inline std::string temporary_name(const std::string& name) {
    std::uint8_t r[8];
    random_bytes(r, sizeof r);
    std::string tmp = name + ".";
    for (auto b : r) tmp += "0123456789abcdef"[b >> 4], tmp += "0123456789abcdef"[b & 15];
    return tmp + ".tmp";
}

}  // namespace ns
