#pragma once
// Speech that starts at once: "speak" queues an entry that plays its audio as the synthesis
// delivers it (through an AudioFeed), "speakAppend" and "speakEnd" feed an open entry text as it
// is written, "ttsMarks" answers the word and sentence marks of a synthesis. Event-loop thread
// only; the syntheses are tasks of the service's own, ended by stop().
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "core/asio.hpp"
#include "core/audio_feed.hpp"
#include "core/json.hpp"
#include "core/task.hpp"
#include "speech/speech_marks.hpp"
#include "speech/tts_service.hpp"

namespace ns {

// The player's add_feed: the new task ID, or nothing when the queue is full.
using EnqueueFeed =
    std::function<std::optional<std::int64_t>(std::shared_ptr<AudioFeed> feed, std::string text)>;
// A notification to the host ("speak_failed").
using SpeechNotify = std::function<void(const char* event, Json data)>;

// An open entry that gets no text for this long is ended as if "speakEnd" had come.
inline constexpr std::chrono::seconds kOpenSpeechLimit{60};
// Segments (text pieces, sentences) synthesized ahead of the one playing.
inline constexpr std::size_t kSegmentsAhead = 2;

class SpeakService {
public:
    SpeakService(TtsService& tts, Executor loop, EnqueueFeed enqueue, SpeechNotify notify);
    // stop() must have run.
    ~SpeakService();
    SpeakService(const SpeakService&) = delete;
    SpeakService& operator=(const SpeakService&) = delete;

    // The method handlers.
    awaitable<std::optional<std::int64_t>> speak(Json request);
    bool speak_append(std::int64_t task_id, const std::string& text);
    bool speak_end(std::int64_t task_id);
    awaitable<Json> tts_marks(Json request);

    // Ends every synthesis (its connection closed, nothing cached) and waits for them.
    awaitable<void> stop();

    // Tests shorten it.
    std::chrono::steady_clock::duration open_limit = kOpenSpeechLimit;
    // Entries whose synthesis still runs.
    std::size_t active() const { return entries_.size(); }

    struct Entry;

private:
    class Listed;
    awaitable<void> synthesize_whole(std::shared_ptr<Entry> entry, TTSAudioConfig c, std::string cache_name);
    awaitable<void> synthesize_open(std::shared_ptr<Entry> entry, TTSAudioConfig c, Listed listed);
    // One synthesis into the entry's feed, each piece a segment of its own; false when it failed
    // (the feed failed and the host told).
    // `writer` (with `timeline`), when given, stores the audio and its marks as they come.
    awaitable<bool> synthesize_into(Entry& entry, TTSAudioConfig c,
                                    std::unique_ptr<CacheStore::Writer>* writer, MarkTimeline* timeline);
    void failed(Entry& entry, const std::string& error);
    std::optional<std::int64_t> queue(const std::shared_ptr<Entry>& entry, const std::string& text);

    TtsService& tts_;
    Executor loop_;
    EnqueueFeed enqueue_;
    SpeechNotify notify_;
    TaskGroup tasks_;
    std::map<std::int64_t, std::shared_ptr<Entry>> entries_;
};

}  // namespace ns
