#include "speech/speak_service.hpp"

#include "core/errors.hpp"
#include "speech/sentence_cutter.hpp"
#include "speech/speech_limits.hpp"

namespace ns {

namespace {

// A synthesis permit held until the synthesis that took it ends, fails or is abandoned.
class HeldPermit {
public:
    explicit HeldPermit(AsyncSemaphore& s) : s_(&s) {}
    ~HeldPermit() {
        if (s_) s_->release();
    }
    HeldPermit(HeldPermit&& o) noexcept : s_(std::exchange(o.s_, nullptr)) {}
    HeldPermit(const HeldPermit&) = delete;
    HeldPermit& operator=(const HeldPermit&) = delete;
    HeldPermit& operator=(HeldPermit&&) = delete;

private:
    AsyncSemaphore* s_;
};

bool open_flag(const Json& request) {
    if (!request.is_object()) return false;
    const auto it = request.find("open");
    if (it == request.end() || it->is_null()) return false;
    if (!it->is_boolean()) throw TypeError("TTSAudioConfig open must be a boolean, not " + to_wire(*it));
    return it->get<bool>();
}

std::string_view view_of(const ReplyBody& audio) {
    return {reinterpret_cast<const char*>(audio.bytes.data()), audio.bytes.size()};
}

}  // namespace

// Keeps an entry in the service's map for as long as its synthesis task's frame lives: passed as
// an argument, it goes with the frame even when the task is cancelled before its first turn
// (the player let go at once), which a guard inside the body would never see.
class SpeakService::Listed {
public:
    Listed(SpeakService& self, std::int64_t id) : self_(&self), id_(id) {}
    ~Listed() {
        if (self_) self_->entries_.erase(id_);
    }
    Listed(Listed&& o) noexcept : self_(std::exchange(o.self_, nullptr)), id_(o.id_) {}
    Listed(const Listed&) = delete;
    Listed& operator=(const Listed&) = delete;
    Listed& operator=(Listed&&) = delete;

private:
    SpeakService* self_;
    std::int64_t id_;
};

struct SpeakService::Entry {
    std::shared_ptr<AudioFeed> feed;
    Task<void> task;
    std::int64_t id = -1;
    bool open = false;         // takes "speakAppend" until it ends
    bool ended = false;        // an open entry's text is complete ("speakEnd", or the time limit)
    bool synthesized = false;  // all its audio is in the feed: letting go no longer stops anything
    SentenceCutter cutter;
    bool more = false;  // text or the end arrived since the cutter was last asked
    std::chrono::steady_clock::time_point last_text;
    WaitQueue arrived;
};

SpeakService::SpeakService(TtsService& tts, Executor loop, EnqueueFeed enqueue, SpeechNotify notify)
    : tts_(tts),
      loop_(loop),
      enqueue_(std::move(enqueue)),
      notify_(std::move(notify)),
      tasks_(std::move(loop)) {}

SpeakService::~SpeakService() = default;

awaitable<void> SpeakService::stop() {
    tasks_.cancel_all();
    co_await tasks_.join();
}

std::optional<std::int64_t> SpeakService::queue(const std::shared_ptr<Entry>& entry,
                                                const std::string& text) {
    // The player may let go at once (a clear racing the add): set before the feed is handed over.
    entry->feed->on_abandoned = [weak = std::weak_ptr<Entry>(entry)] {
        const auto e = weak.lock();
        if (e && !e->synthesized) e->task.cancel();
    };
    return enqueue_(entry->feed, text);
}

void SpeakService::failed(Entry& entry, const std::string& error) {
    entry.feed->fail(error);
    Json data = Json::object();
    data["task_id"] = entry.id;
    data["error"] = error;
    if (notify_) notify_("speak_failed", std::move(data));
}

awaitable<std::optional<std::int64_t>> SpeakService::speak(Json request) {
    // The fields "play" knows are checked first, in its order, so that a request fails as it would.
    auto c = TTSAudioConfig::from_request(request);
    const bool open = open_flag(request);
    auto entry = std::make_shared<Entry>();
    entry->feed = std::make_shared<AudioFeed>(loop_);
    entry->open = open;
    CacheStore* cache = tts_.cache();
    if (open) {
        // A permit is taken per sentence, waited for then; one must be free now, as for any speech.
        if (tts_.semaphore.available() == 0) throw Error(kNoPermitText);
        entry->cutter.add(c.text);
        entry->more = true;
        entry->last_text = std::chrono::steady_clock::now();
        const std::string label = c.text;
        const auto id = queue(entry, label);
        if (!id) co_return std::nullopt;
        entry->id = *id;
        entries_[*id] = entry;
        entry->task = tasks_.spawn(synthesize_open(entry, std::move(c), Listed(*this, *id)));
        co_return id;
    }
    const std::string name = cache ? TtsService::cache_entry_name(TtsService::_generate_cache_key(c)) : "";
    if (!name.empty()) {
        if (auto hit = co_await cache->read(name, kMaxAudio)) {
            // Played from the cache at once, as one segment with the marks stored beside it.
            auto marks = co_await cache->read_marks(name);
            entry->synthesized = true;
            entry->feed->append(view_of(*hit));
            if (marks) entry->feed->add_marks(std::move(*marks));
            entry->feed->finish();
            co_return queue(entry, c.text);
        }
    }
    if (!tts_.semaphore.try_acquire()) throw Error(kNoPermitText);
    HeldPermit permit(tts_.semaphore);
    if (c.text.empty()) throw Error("Text cannot be empty.");
    const auto id = queue(entry, c.text);
    if (!id) co_return std::nullopt;
    entry->id = *id;
    entries_[*id] = entry;
    // The permit goes with the synthesis.
    auto body = [](SpeakService* self, std::shared_ptr<Entry> e, TTSAudioConfig config,
                   std::string cache_name, HeldPermit held, Listed listed) -> awaitable<void> {
        (void)held, (void)listed;
        co_await self->synthesize_whole(std::move(e), std::move(config), std::move(cache_name));
    };
    entry->task = tasks_.spawn(body(this, entry, std::move(c), name, std::move(permit), Listed(*this, *id)));
    co_return id;
}

awaitable<bool> SpeakService::synthesize_into(Entry& entry, TTSAudioConfig c,
                                              std::unique_ptr<CacheStore::Writer>* writer,
                                              MarkTimeline* timeline) {
    AudioFeed& feed = *entry.feed;
    std::string piece;  // the current piece, for its duration on the stored entry's time line
    std::size_t written = 0;
    const auto storing = [&] { return writer && *writer; };
    // Once the player let go, the next chunk ends the synthesis (and its connection) even where
    // the task's cancellation has not reached the wait it is in yet.
    AudioSink sink([&](std::string_view chunk) {
        if (feed.abandoned()) throw_cancelled();
        feed.append(chunk);
        if (!storing()) return;
        written += chunk.size();
        if (written > kMaxAudio) {
            writer->reset();  // past what an entry may hold the audio still plays, but is not stored
            return;
        }
        (*writer)->append(chunk);
        piece.append(chunk);
    });
    sink.marks = [&](std::vector<SpeechMark> marks) {
        if (storing()) timeline->add(marks);
        feed.add_marks(std::move(marks));
    };
    sink.piece_end = [&] {
        feed.end_segment();
        if (storing()) timeline->end_piece(piece);
        piece.clear();
    };
    // At most kSegmentsAhead pieces wait unplayed: the next one is asked for once there is room.
    sink.before_piece = [&feed]() -> awaitable<void> {
        co_await feed.wait_for_room(kSegmentsAhead);
        if (feed.abandoned()) throw_cancelled();
    };
    std::exception_ptr failure;
    try {
        co_await tts_.synthesize(std::move(c), std::move(sink));
    } catch (...) {
        // Once the player let go the synthesis ends here, quietly, whether or not the task's
        // cancellation (on_abandoned, run later on the loop) has been asked for yet: else the
        // stop thrown above would end the task as a failure nobody retrieves. Any other
        // cancellation goes on, a writer's temporary going with it.
        if (!feed.abandoned()) failure = current_failure();
    }
    if (feed.abandoned()) {
        if (writer) writer->reset();
        co_return false;
    }
    if (!failure) co_return true;
    if (writer) writer->reset();
    failed(entry, describe(failure));
    co_return false;
}

awaitable<void> SpeakService::synthesize_whole(std::shared_ptr<Entry> entry, TTSAudioConfig c,
                                               std::string cache_name) {
    CacheStore* cache = cache_name.empty() ? nullptr : tts_.cache();
    std::unique_ptr<CacheStore::Writer> writer = cache ? cache->begin_write(cache_name) : nullptr;
    MarkTimeline timeline;
    if (!co_await synthesize_into(*entry, std::move(c), &writer, &timeline)) co_return;
    entry->synthesized = true;
    entry->feed->finish();
    if (writer) co_await writer->commit(marks_to_text(timeline.marks()));
}

awaitable<void> SpeakService::synthesize_open(std::shared_ptr<Entry> entry, TTSAudioConfig c, Listed) {
    for (;;) {
        std::vector<std::string> sentences;
        if (entry->more) {
            entry->more = false;
            sentences = entry->ended ? entry->cutter.finish() : entry->cutter.take();
        }
        for (auto& sentence : sentences) {
            if (!has_speech(sentence)) continue;
            co_await entry->feed->wait_for_room(kSegmentsAhead);
            if (entry->feed->abandoned()) co_return;
            // Waited for, not refused: the entry is playing already, its next sentence must follow.
            co_await tts_.semaphore.acquire();
            HeldPermit permit(tts_.semaphore);
            TTSAudioConfig one = c;
            one.text = std::move(sentence);
            if (!co_await synthesize_into(*entry, std::move(one), nullptr, nullptr)) co_return;
        }
        if (entry->more) continue;
        if (entry->ended) break;
        const auto idle = std::chrono::steady_clock::now() - entry->last_text;
        if (idle >= open_limit) {
            entry->ended = entry->more = true;  // as if "speakEnd" had come
            continue;
        }
        const auto r = co_await entry->arrived.wait(open_limit - idle);
        if (r == WaitResult::cancelled) throw_cancelled();
    }
    entry->synthesized = true;
    entry->feed->finish();
}

bool SpeakService::speak_append(std::int64_t task_id, const std::string& text) {
    const auto it = entries_.find(task_id);
    if (it == entries_.end()) return false;
    Entry& e = *it->second;
    if (!e.open || e.ended || e.feed->abandoned()) return false;
    e.cutter.add(text);
    e.more = true;
    e.last_text = std::chrono::steady_clock::now();
    e.arrived.notify_all();
    return true;
}

bool SpeakService::speak_end(std::int64_t task_id) {
    const auto it = entries_.find(task_id);
    if (it == entries_.end()) return false;
    Entry& e = *it->second;
    if (!e.open || e.ended || e.feed->abandoned()) return false;
    e.ended = e.more = true;
    e.arrived.notify_all();
    return true;
}

awaitable<Json> SpeakService::tts_marks(Json request) {
    require_text(request);
    co_return marks_to_json(co_await tts_.synthesis_marks(TTSAudioConfig::from_request(request)));
}

}  // namespace ns
