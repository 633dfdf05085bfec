#include "speech/cache_store.hpp"

#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>

#include <algorithm>
#include <cstdint>
#include <map>
#include <mutex>

#include "core/console.hpp"
#include "link/crc32.hpp"
#include "speech/speech_limits.hpp"
#include "speech/speech_marks.hpp"

namespace ns {

struct CacheStore::Shared {
    struct Pending {
        std::shared_ptr<const Bytes> audio;
        std::uint64_t serial;  // which of several writes of one entry this is
        std::shared_ptr<const std::string> marks;
    };

    explicit Shared(std::shared_ptr<CacheFolder> f) : folder(std::move(f)) {}

    const std::shared_ptr<CacheFolder> folder;
    std::optional<asio::thread_pool> pool;  // event-loop thread only
    std::uint64_t next_serial = 0;          // event-loop thread only
    struct Known {
        FileStamp stamp;
        std::uint32_t crc;
    };
    // Bounded: forgotten whole when full, each entry's CRC computed again at its next read.
    static constexpr std::size_t kMaxKnown = 4096;

    std::mutex mutex;
    std::map<std::string, Pending> pending;  // under `mutex`, by entry name
    std::map<std::string, Known> known;      // under `mutex`: CRCs of entries as last read

    std::uint64_t begin(const std::string& name, std::shared_ptr<const Bytes> audio,
                        std::shared_ptr<const std::string> marks) {
        const std::uint64_t serial = next_serial++;
        std::lock_guard lock(mutex);
        pending.insert_or_assign(name, Pending{std::move(audio), serial, std::move(marks)});
        return serial;
    }

    // On a thread of the pool.
    void write(const std::string& name, const Bytes& audio, const std::string& marks, std::uint64_t serial) {
        const std::string failure = folder->write(name, audio, marks);
        {
            // A later write of the same entry stays visible until it ends in its turn.
            std::lock_guard lock(mutex);
            if (auto it = pending.find(name); it != pending.end() && it->second.serial == serial)
                pending.erase(it);
        }
        if (!failure.empty()) console::line("缓存写入失败: " + failure);
    }

    bool remembers(const std::string& name) {
        std::lock_guard lock(mutex);
        return known.count(name) > 0;
    }

    std::optional<std::uint32_t> remembered(const std::string& name, const FileStamp& stamp) {
        if (!stamp.known) return std::nullopt;
        std::lock_guard lock(mutex);
        const auto it = known.find(name);
        if (it == known.end() || !it->second.stamp.same_file(stamp)) return std::nullopt;
        return it->second.crc;
    }

    // The CRC of `entry`, read from `name` as `stamp` says: remembered when the same file was
    // read before, else computed now, and remembered once its stamp has settled.
    void add_crc(const std::string& name, const FileStamp& stamp, ReplyBody& entry) {
        entry.crc = remembered(name, stamp);
        if (entry.crc) return;
        entry.crc = crc32(entry.bytes.data(), entry.bytes.size());
        if (!settled(stamp)) return;
        std::lock_guard lock(mutex);
        if (known.size() >= kMaxKnown && !known.count(name)) known.clear();
        known.insert_or_assign(name, Known{stamp, *entry.crc});
    }

    // From the file, on whichever thread may wait for it; nothing as CacheFolder::read says.
    std::optional<ReplyBody> entry_from(const std::string& name, std::optional<Bytes> read,
                                        const FileStamp& stamp) {
        if (!read) return std::nullopt;
        ReplyBody entry{std::move(*read), nullptr, std::nullopt};
        add_crc(name, stamp, entry);
        return entry;
    }

    std::shared_ptr<const Bytes> find(const std::string& name) {
        std::lock_guard lock(mutex);
        const auto it = pending.find(name);
        return it == pending.end() ? nullptr : it->second.audio;
    }
    std::shared_ptr<const std::string> find_marks(const std::string& name) {
        std::lock_guard lock(mutex);
        const auto it = pending.find(name);
        return it == pending.end() ? nullptr : it->second.marks;
    }
};

CacheStore::CacheStore(std::shared_ptr<CacheFolder> folder)
    : folder_(folder), shared_(std::make_shared<Shared>(std::move(folder))) {}

CacheStore::~CacheStore() {
    // Without stop(), join() lets the pool run out of queued work first.
    if (shared_->pool) shared_->pool->join();
}

Executor CacheStore::executor() {
    if (!shared_->pool) shared_->pool.emplace(kThreads);
    return shared_->pool->get_executor();
}

awaitable<std::optional<ReplyBody>> CacheStore::read(std::string name, std::size_t max_size,
                                                     bool may_stay_in_file) {
    // The link writes a reply's headers around its body: nothing is read into room for them.
    const ReadRoom room{0, 0};
    if (const auto audio = shared_->find(name)) {
        if (audio->size() > max_size) co_return std::nullopt;
        co_return ReplyBody{Bytes(*audio), nullptr, std::nullopt};
    }
    // An entry the system holds in memory is copied at once: for up to 1 MiB that costs the loop
    // about what handing the read to a thread and back would (50-60 us here). Anything that
    // would wait for the disk, or is larger, is read on a thread.
    constexpr std::size_t kReadOnLoop = std::size_t(1) << 20;
    FileStamp stamp;
    if (may_stay_in_file && shared_->remembers(name)) {
        // Not read at all: the link sends it from the file, as fast as a bare peer sends a buffer.
        if (auto file = folder_->open_in_memory(name, std::min(max_size, kReadOnLoop), stamp)) {
            if (const auto crc = shared_->remembered(name, stamp))
                co_return ReplyBody{Bytes(), std::move(file), crc};
        }
    }
    auto now = folder_->read_at_once(name, max_size, room, kReadOnLoop, &stamp);
    if (now.done) co_return shared_->entry_from(name, std::move(now.data), stamp);
    // Named, not a temporary inside the co_await: g++ 12 destroys such a closure twice.
    auto body = [s = shared_.get(), name = std::move(name), max_size,
                 room]() -> awaitable<std::optional<ReplyBody>> {
        FileStamp stamp;
        auto read = s->folder->read(name, max_size, room, &stamp);
        co_return s->entry_from(name, std::move(read), stamp);
    };
    co_return co_await asio::co_spawn(executor(), std::move(body), asio::use_awaitable);
}

void CacheStore::write(std::string name, std::shared_ptr<const Bytes> audio, std::string marks) {
    auto kept = std::make_shared<const std::string>(std::move(marks));
    const std::uint64_t serial = shared_->begin(name, audio, kept);
    // The pool is joined before `shared_` goes: the raw pointer outlives every job.
    auto job = [s = shared_.get(), name = std::move(name), audio = std::move(audio), kept = std::move(kept),
                serial] { s->write(name, *audio, *kept, serial); };
    asio::post(executor(), std::move(job));
}

awaitable<void> CacheStore::write_and_wait(std::string name, std::shared_ptr<const Bytes> audio,
                                           std::string marks) {
    auto kept = std::make_shared<const std::string>(std::move(marks));
    const std::uint64_t serial = shared_->begin(name, audio, kept);
    auto body = [s = shared_.get(), name = std::move(name), audio = std::move(audio), kept = std::move(kept),
                 serial]() -> awaitable<void> {
        s->write(name, *audio, *kept, serial);
        co_return;
    };
    co_await asio::co_spawn(executor(), std::move(body), asio::use_awaitable);
}

awaitable<std::optional<std::vector<SpeechMark>>> CacheStore::read_marks(std::string name) {
    if (const auto marks = shared_->find_marks(name)) co_return marks_from_text(*marks);
    // A marks file is small; anything larger than a reply's audio was not written by us.
    auto body = [s = shared_.get(),
                 name = std::move(name)]() -> awaitable<std::optional<std::vector<SpeechMark>>> {
        const auto read = s->folder->read(marks_name(name), kMaxAudio, ReadRoom{});
        if (!read) co_return std::nullopt;
        co_return marks_from_text(
            std::string_view(reinterpret_cast<const char*>(read->data()), read->size()));
    };
    co_return co_await asio::co_spawn(executor(), std::move(body), asio::use_awaitable);
}

// Touched only on the writer's strand, but for `strand` itself.
struct CacheStore::Writer::State {
    asio::strand<Executor> strand;
    const CacheFolder* folder;
    std::string name;
    std::unique_ptr<CacheFolder::EntryWriter> file;
    std::string failure;  // the first one; nothing more is written after it
    bool begun = false;

    void report() const {
        if (!failure.empty()) console::line("缓存写入失败: " + failure);
    }
};

CacheStore::Writer::Writer(std::shared_ptr<State> state) : state_(std::move(state)) {}

CacheStore::Writer::~Writer() {
    // The temporary goes on the strand, after every append still queued.
    asio::post(state_->strand, [s = state_] { s->file.reset(); });
}

void CacheStore::Writer::append(std::string_view bytes) {
    asio::post(state_->strand, [s = state_, bytes = std::string(bytes)] {
        if (!s->begun) {
            s->begun = true;
            s->file = s->folder->begin_write(s->name, s->failure);
        }
        if (!s->file) return;
        s->failure = s->file->append(bytes);
        if (!s->failure.empty()) s->file.reset();
    });
}

awaitable<bool> CacheStore::Writer::commit(std::string marks) {
    auto body = [s = state_, marks = std::move(marks)]() -> awaitable<bool> {
        if (!s->begun) {
            s->begun = true;
            s->file = s->folder->begin_write(s->name, s->failure);
        }
        bool placed = false;
        if (s->file) {
            s->failure = s->file->commit(marks);
            placed = s->failure.empty();
        }
        s->file.reset();
        s->report();
        co_return placed;
    };
    co_return co_await asio::co_spawn(state_->strand, std::move(body), asio::use_awaitable);
}

std::unique_ptr<CacheStore::Writer> CacheStore::begin_write(std::string name) {
    auto state = std::make_shared<Writer::State>(
        Writer::State{asio::make_strand(executor()), folder_.get(), std::move(name), nullptr, {}, false});
    return std::make_unique<Writer>(std::move(state));
}

}  // namespace ns
