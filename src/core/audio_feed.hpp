#pragma once
// Encoded audio that plays while it is still arriving: the one seam between speech (which
// synthesizes it piece by piece) and the player (which decodes and plays it). The producer runs
// on the event loop; the consumer is the entry's playback thread.
//
// The audio comes in segments: each is one encoded file of its own (a WAV with its header, an
// MP3 stream, ...), decoded by a decoder of its own and played straight after the one before it
// on the same output. Marks (word and sentence boundaries) belong to a segment and count from its
// start; the player turns them into the entry's time by the frames the segments before it gave.
// What one segment holds is bounded by the producer (one synthesis piece); how many wait unplayed
// is bounded by wait_for_room().
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/asio.hpp"
#include "core/wait_queue.hpp"

namespace ns {

// A word or sentence of synthesised speech and where it is heard.
struct SpeechMark {
    std::string type;  // "word" or "sentence"
    std::string text;
    std::int64_t offset_ms = 0;  // from the start of its segment in a feed; of the whole audio when stored
    std::int64_t duration_ms = 0;
    bool operator==(const SpeechMark&) const = default;
};

class AudioFeed : public std::enable_shared_from_this<AudioFeed> {
public:
    explicit AudioFeed(Executor loop);
    AudioFeed(const AudioFeed&) = delete;
    AudioFeed& operator=(const AudioFeed&) = delete;

    // --- producer: the event loop ---

    // Appends to the open segment, opening one when none is.
    void append(std::string_view bytes);
    // Marks of the open segment (opening one when none is), offsets from its start. A mark may
    // come before or after its audio; one whose time has already been played is reported at once.
    void add_marks(std::vector<SpeechMark> marks);
    // The open segment is whole; the next append starts another.
    void end_segment();
    // No more audio: the open segment ends, and the entry ends once what arrived has played.
    void finish();
    // The same, for a synthesis that failed: what arrived still plays.
    void fail(std::string error);
    bool closed() const { return closed_; }
    const std::optional<std::string>& failure() const { return failure_; }

    // Resumes once fewer than `ahead` whole or open segments wait unplayed, or at once when the
    // player let go. Cancellable.
    awaitable<void> wait_for_room(std::size_t ahead);
    // The player let go of the entry (played out, cancelled, cleared, capped, the link ended).
    bool abandoned() const;
    // Run on the loop once, when the player lets go; the producer stops its synthesis there.
    std::function<void()> on_abandoned;

    // --- consumer: the playback thread (abandon() from any thread) ---

    struct Piece {
        std::size_t segment = 0;        // 0, 1, ...: a new number starts a new decoder
        std::string bytes;              // the segment's next bytes (possibly none)
        std::vector<SpeechMark> marks;  // the segment's new marks
        bool segment_end = false;       // the segment has no more bytes
        bool feed_end = false;          // and no segment follows
    };
    // What arrived since the last take, waiting at most `limit` for something (returns an empty
    // piece of the current segment when nothing came). `stop` is polled while waiting.
    Piece take(const std::atomic<bool>& stop, std::chrono::milliseconds limit = std::chrono::milliseconds(5));
    // Whether something arrived that take() has not returned yet.
    bool ready() const;
    void abandon();

private:
    // The player learns on the loop that an entry not yet playing failed with nothing to play.
    friend class AsyncAudioPlayer;

    struct Segment {
        std::string bytes;
        std::vector<SpeechMark> marks;
        bool ended = false;
    };
    Segment& open_segment();  // under mutex_
    void notify_room();       // loop side
    void close();             // loop side

    Executor loop_;
    WaitQueue room_;
    bool closed_ = false;
    bool received_ = false;  // any bytes appended (loop side)
    std::optional<std::string> failure_;
    std::function<void()> on_closed_;  // the player's; loop side

    mutable std::mutex mutex_;
    std::condition_variable arrived_;
    std::deque<Segment> pending_;     // segments not yet wholly taken; front is the current one
    std::size_t taken_segments_ = 0;  // segment number of pending_.front()
    bool finished_ = false;
    std::atomic<bool> abandoned_{false};
};

}  // namespace ns
