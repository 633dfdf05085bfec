#pragma once
// The speech cache's files, in each system's own terms: a directory that only this user can use,
// and entries read whole and written whole (under a temporary name, renamed into place, so that no
// reader nor a later run after a crash finds a partial entry).
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "core/bytes.hpp"
#include "core/encoding.hpp"
#include "link/file_bytes.hpp"

namespace ns {

// Where the cache folder goes when nothing is configured: TMPDIR or /tmp; on Windows the user's
// temporary folder.
std::string default_temp_dir();

// Creates `path` for this user alone when it is missing. Returns why it cannot be used (a link,
// not a directory, another user's), or an empty text when it can.
std::string prepare_private_dir(const std::string& path);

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

// The whole file, read into a buffer with `room` around it; nothing when there is no such regular
// file, it is larger than `max_size`, or it cannot be read. `stamp`, when given, is set to the
// stamp of what was read.
std::optional<Bytes> read_whole_file(const std::string& path, std::size_t max_size, ReadRoom room,
                                     FileStamp* stamp = nullptr);

// read_whole_file without waiting for the disk: `done` is false, and nothing was read, when the
// file is larger than `at_most`, is not all in memory already, or the system cannot tell (then
// read_whole_file must be asked, where waiting does no harm). Done, its `data` is what
// read_whole_file would give.
struct ReadAtOnce {
    bool done = false;
    std::optional<Bytes> data;
};
ReadAtOnce read_whole_file_at_once(const std::string& path, std::size_t max_size, ReadRoom room, std::size_t at_most,
                                   FileStamp* stamp = nullptr);

// The file at `path` left where it is, for the link to send from it (FileBytes), with its stamp:
// only a regular file of at most `max_size` bytes that the system holds all in memory already, so
// that sending it never waits for the disk. Nothing otherwise, or where the system cannot tell
// (Windows, kernels without cachestat).
std::shared_ptr<const FileBytes> open_in_memory(const std::string& path, std::size_t max_size, FileStamp& stamp);

// Writes `data` as `path` under a temporary name in the same folder, flushed and renamed into
// place. Returns the failure's text (the system's error and the path), or an empty text.
std::string write_whole_file(const std::string& path, const Bytes& data);

// "{path}.{16 random hex digits}.tmp": where write_whole_file writes before the rename.
inline std::string temporary_name(const std::string& path) {
    std::uint8_t r[8];
    random_bytes(r, sizeof r);
    std::string tmp = path + ".";
    for (auto b : r) tmp += "0123456789abcdef"[b >> 4], tmp += "0123456789abcdef"[b & 15];
    return tmp + ".tmp";
}

}  // namespace ns
