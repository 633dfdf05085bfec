#pragma once
// The speech cache's entries, read and written on threads of their own so that the event loop
// never waits for the disk (a small entry the system holds in memory is copied on the loop). A
// write may still be going on after its audio went to the caller: until the entry is in place,
// lookups of it are answered from that audio in memory, and the store's end waits for it, so
// each entry ends whole or absent (cache_files.hpp).
// Event-loop thread only, but for what the threads do inside.
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/asio.hpp"
#include "core/audio_feed.hpp"
#include "core/bytes.hpp"
#include "link/reply_body.hpp"
#include "speech/cache_files.hpp"

namespace ns {

class CacheStore {
public:
    // Two threads: a hit's read need not wait behind another entry's flush.
    static constexpr std::size_t kThreads = 2;

    // The entries of `folder`, by their names in it ("{key}.wav").
    explicit CacheStore(std::shared_ptr<CacheFolder> folder);
    // Waits for every write started: none is abandoned half-way, nor left unstarted.
    ~CacheStore();
    CacheStore(const CacheStore&) = delete;
    CacheStore& operator=(const CacheStore&) = delete;

    const CacheFolder& folder() const { return *folder_; }

    // The entry `name`, read into a buffer of its own, with its CRC: remembered from an earlier
    // read of the same file (FileStamp), else computed and remembered. Nothing when there is none
    // (no regular file of ours: CacheFolder), it is larger than `max_size`, or it cannot be read.
    // `may_stay_in_file`: for a reply alone, an entry whose CRC is remembered and whose file the
    // system holds in memory is not read at all, but left for the link to send from its file
    // (ReplyBody::file).
    awaitable<std::optional<ReplyBody>> read(std::string name, std::size_t max_size,
                                             bool may_stay_in_file = false);

    // Starts writing `audio` as the entry `name`, with `marks` (marks_to_text's form) beside it,
    // and returns at once. A failure is printed as "缓存写入失败: {e}" and changes nothing else;
    // while the folder cannot be used (CacheFolder) nothing is written.
    void write(std::string name, std::shared_ptr<const Bytes> audio, std::string marks = "[]");
    // The same, resuming the caller once the entry is in place or its write has failed.
    awaitable<void> write_and_wait(std::string name, std::shared_ptr<const Bytes> audio,
                                   std::string marks = "[]");

    // The marks stored with the entry `name` (as a write still going on has them); nothing when
    // the entry has no marks file or it is not one (CacheFolder's rules, then marks_from_text).
    awaitable<std::optional<std::vector<SpeechMark>>> read_marks(std::string name);

    // An entry written as its audio arrives (CacheFolder::EntryWriter), on the store's threads in
    // the order given, so that what is held in memory is only what the disk has not taken yet.
    // Event-loop side; dropping it before commit() removes what was written.
    class Writer {
    public:
        ~Writer();
        Writer(const Writer&) = delete;
        Writer& operator=(const Writer&) = delete;
        void append(std::string_view bytes);
        // Puts the entry in place with its marks; false (the failure printed) when it could not.
        awaitable<bool> commit(std::string marks);

        struct State;
        explicit Writer(std::shared_ptr<State> state);

    private:
        std::shared_ptr<State> state_;
    };
    std::unique_ptr<Writer> begin_write(std::string name);

    // The threads' own executor (started at the first use). Tests hold it up to catch what runs
    // before a write ends.
    Executor executor();

    struct Shared;

private:
    std::shared_ptr<CacheFolder> folder_;
    std::shared_ptr<Shared> shared_;
};

}  // namespace ns
