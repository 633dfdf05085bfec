#include "speech/cache_store.hpp"

#include <boost/asio/thread_pool.hpp>

#include <algorithm>
#include <cstdint>
#include <map>
#include <mutex>

#include "core/console.hpp"
#include "link/crc32.hpp"
#include "speech/cache_files.hpp"

namespace ns {

struct CacheStore::Shared {
    struct Pending {
        std::shared_ptr<const Bytes> audio;
        std::uint64_t serial;  // which of several writes of one entry this is
    };

    std::optional<asio::thread_pool> pool;  // event-loop thread only
    std::uint64_t next_serial = 0;          // event-loop thread only
    struct Known {
        FileStamp stamp;
        std::uint32_t crc;
    };
    // Bounded: forgotten whole when full, each entry's CRC computed again at its next read.
    static constexpr std::size_t kMaxKnown = 4096;

    std::mutex mutex;
    std::map<std::string, Pending> pending;  // under `mutex`
    std::map<std::string, Known> known;      // under `mutex`: CRCs of entries as last read

    std::uint64_t begin(const std::string& path, std::shared_ptr<const Bytes> audio) {
        const std::uint64_t serial = next_serial++;
        std::lock_guard lock(mutex);
        pending.insert_or_assign(path, Pending{std::move(audio), serial});
        return serial;
    }

    // On a thread of the pool.
    void write(const std::string& path, const Bytes& audio, std::uint64_t serial) {
        const std::string failure = write_whole_file(path, audio);
        {
            // A later write of the same entry stays visible until it ends in its turn.
            std::lock_guard lock(mutex);
            if (auto it = pending.find(path); it != pending.end() && it->second.serial == serial) pending.erase(it);
        }
        if (!failure.empty()) console::line("缓存写入失败: " + failure);
    }

    bool remembers(const std::string& path) {
        std::lock_guard lock(mutex);
        return known.count(path) > 0;
    }

    std::optional<std::uint32_t> remembered(const std::string& path, const FileStamp& stamp) {
        if (!stamp.known) return std::nullopt;
        std::lock_guard lock(mutex);
        const auto it = known.find(path);
        if (it == known.end() || !it->second.stamp.same_file(stamp)) return std::nullopt;
        return it->second.crc;
    }

    // The CRC of the content of `placed`, read from `path` as `stamp` says: remembered when the
    // same file was read before, else computed now, and remembered once its stamp has settled.
    void add_crc(const std::string& path, const FileStamp& stamp, PlacedBytes& placed) {
        placed.crc = remembered(path, stamp);
        if (placed.crc) return;
        placed.crc = crc32(placed.data(), placed.size());
        if (!settled(stamp)) return;
        std::lock_guard lock(mutex);
        if (known.size() >= kMaxKnown && !known.count(path)) known.clear();
        known.insert_or_assign(path, Known{stamp, *placed.crc});
    }

    // From the file, on whichever thread may wait for it; nothing as read_whole_file says.
    std::optional<PlacedBytes> placed_from(const std::string& path, std::optional<Bytes> read, const FileStamp& stamp) {
        if (!read) return std::nullopt;
        PlacedBytes placed{std::move(*read), std::nullopt, nullptr};
        add_crc(path, stamp, placed);
        return placed;
    }

    std::shared_ptr<const Bytes> find(const std::string& path) {
        std::lock_guard lock(mutex);
        const auto it = pending.find(path);
        return it == pending.end() ? nullptr : it->second.audio;
    }
};

CacheStore::CacheStore() : shared_(std::make_shared<Shared>()) {}

CacheStore::~CacheStore() {
    // Without stop(), join() lets the pool run out of queued work first.
    if (shared_->pool) shared_->pool->join();
}

Executor CacheStore::executor() {
    if (!shared_->pool) shared_->pool.emplace(kThreads);
    return shared_->pool->get_executor();
}

awaitable<std::optional<PlacedBytes>> CacheStore::read(std::string path, std::size_t max_size, bool may_stay_in_file) {
    const ReadRoom room{kPlacedFront, kSendRoom - kPlacedFront};
    if (const auto audio = shared_->find(path)) {
        if (audio->size() > max_size) co_return std::nullopt;
        PlacedBytes out;
        out.buffer.reserve(room.front + audio->size() + room.back);
        out.buffer.insert(out.buffer.end(), audio->begin(), audio->end());
        co_return out;
    }
    // An entry the system holds in memory is copied at once: for up to 1 MiB that costs the loop
    // about what handing the read to a thread and back would (50-60 us here). Anything that
    // would wait for the disk, or is larger, is read on a thread.
    constexpr std::size_t kReadOnLoop = std::size_t(1) << 20;
    FileStamp stamp;
    if (may_stay_in_file && shared_->remembers(path)) {
        // Not read at all: the link sends it from the file, as fast as a bare peer sends a buffer.
        if (auto file = open_in_memory(path, std::min(max_size, kReadOnLoop), stamp)) {
            if (const auto crc = shared_->remembered(path, stamp))
                co_return PlacedBytes{Bytes(kPlacedFront), crc, std::move(file)};
        }
    }
    auto now = read_whole_file_at_once(path, max_size, room, kReadOnLoop, &stamp);
    if (now.done) co_return shared_->placed_from(path, std::move(now.data), stamp);
    // Named, not a temporary inside the co_await: g++ 12 destroys such a closure twice.
    auto body = [s = shared_.get(), path = std::move(path), max_size, room]() -> awaitable<std::optional<PlacedBytes>> {
        FileStamp stamp;
        auto read = read_whole_file(path, max_size, room, &stamp);
        co_return s->placed_from(path, std::move(read), stamp);
    };
    co_return co_await asio::co_spawn(executor(), std::move(body), asio::use_awaitable);
}

void CacheStore::write(std::string path, std::shared_ptr<const Bytes> audio) {
    const std::uint64_t serial = shared_->begin(path, audio);
    // The pool is joined before `shared_` goes: the raw pointer outlives every job.
    auto job = [s = shared_.get(), path = std::move(path), audio = std::move(audio), serial] {
        s->write(path, *audio, serial);
    };
    asio::post(executor(), std::move(job));
}

awaitable<void> CacheStore::write_and_wait(std::string path, std::shared_ptr<const Bytes> audio) {
    const std::uint64_t serial = shared_->begin(path, audio);
    auto body = [s = shared_.get(), path = std::move(path), audio = std::move(audio), serial]() -> awaitable<void> {
        s->write(path, *audio, serial);
        co_return;
    };
    co_await asio::co_spawn(executor(), std::move(body), asio::use_awaitable);
}

}  // namespace ns
