#pragma once
// The playback queue and the output devices. Everything here runs on the event-loop thread given
// at construction; each playback is decoded and written by a job on the given thread pool, which
// sees only the entry's encoded audio (whole, or a feed that it arrives by) and its signals, and
// reports back to the loop by asio::post. The job decodes as it writes, so an entry holds one
// decoded block at a time and never more than the playback cap's worth of audio in all. The pool
// must be joined before the loop's io_context is destroyed (or the process must leave without
// destroying it).
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/thread_pool.hpp>

#include "core/audio_feed.hpp"
#include "core/bytes.hpp"
#include "core/completion.hpp"
#include "core/json.hpp"
#include "core/task.hpp"
#include "core/wait_queue.hpp"
#include "playback/audio_backend.hpp"

namespace ns {

struct PlayerPeriods {
    std::chrono::steady_clock::duration start_pulse = std::chrono::milliseconds(100);
    std::chrono::steady_clock::duration playback_cap = std::chrono::seconds(300);
};

struct AudioBackend {
    std::shared_ptr<DeviceSource> devices;
    std::shared_ptr<AudioOutput> output;
    static AudioBackend portaudio();
};

class AsyncAudioPlayer {
public:
    using Hook = std::function<void(const Json&)>;
    using TaskId = std::int64_t;

    // Enumerates the output devices (PortAudio failures propagate). Throws Error for a limit <= 0.
    AsyncAudioPlayer(Executor loop, asio::thread_pool& pool, std::int64_t max_queue_size = 20,
                     AudioBackend backend = AudioBackend::portaudio(), PlayerPeriods periods = {});
    // stop() must have been awaited first (the worker must have ended).
    ~AsyncAudioPlayer();
    AsyncAudioPlayer(const AsyncAudioPlayer&) = delete;
    AsyncAudioPlayer& operator=(const AsyncAudioPlayer&) = delete;

    // Playback queue.
    void start();
    // Prints "[AsyncAudioPlayer] Stopped" before its first wait, then waits for the worker to end.
    // Clears the start and end hooks; on_playback_add stays set.
    awaitable<void> stop();
    std::optional<TaskId> add_audio(Bytes audio, std::string text);
    // An entry whose audio arrives by the feed (null when the queue is full); the player calls
    // feed->abandon() when it lets go of it. A feed that fails before any audio arrived leaves the
    // queue at once unless it is playing.
    std::optional<TaskId> add_feed(std::shared_ptr<AudioFeed> feed, std::string text);
    // The playing entry stops once the output has played what it holds, and goes on at its next
    // sample on resume(); false when nothing plays (pause) or nothing is paused (resume).
    bool pause();
    bool resume();
    bool paused() const { return paused_; }
    bool cancel_audio(TaskId task_id);
    bool cancel_audio(const Json& task_id);  // numeric equality; text matches nothing
    awaitable<void> clear_queue_and_stop_playback();
    Json get_queue_status() const;
    std::size_t get_queue_count() const { return queue.size(); }
    void set_max_queue_size(std::int64_t new_size);

    // Output devices.
    Json list_audio_devices();
    void refresh_devices();
    bool set_default_device(const Json& device_id);
    std::optional<std::string> get_default_device() const { return default_device_id; }
    bool is_valid_device(const Json& device_id) const;
    bool is_valid_output_device(int index);
    static std::string _generate_stable_device_id(int host_api, const std::string& name);

    // Never awaited; a hook that throws is ignored. A hook with asynchronous work spawns its own task.
    Hook on_playback_start;
    Hook on_playback_ended;
    Hook on_playback_add;
    Hook on_playback_paused;
    Hook on_playback_resumed;
    // A word or sentence is being heard: {"task_id", "type", "text", "offset_ms", "duration_ms"}.
    Hook on_playback_boundary;

    struct Entry {
        TaskId task_id;
        std::shared_ptr<const Bytes> audio;  // or
        std::shared_ptr<AudioFeed> feed;
        std::string text_content;
    };

    std::deque<Entry> queue;
    bool running = false;
    std::optional<TaskId> current_task_id;
    std::int64_t max_queue_size;
    std::map<std::string, int> _device_stable_id_map;
    std::optional<std::string> default_device_id;

private:
    // What the loop and one playback thread share. Cancelling the wait abandons it, not the thread.
    struct PlaybackJob {
        Completion<void> outcome;
        std::atomic<bool> pause{false};
        // Time the thread was not playing (paused, or waiting for audio): the loop's guard on a
        // stalled output does not count it.
        std::atomic<std::int64_t> idle_ns{0};
        std::atomic<std::int64_t> idle_since_ns{0};  // 0: not idle now
        Hook on_boundary;                            // loop side; cleared when the player lets go of the job
        std::chrono::steady_clock::duration idle() const;
    };
    struct JobArgs {
        std::shared_ptr<PlaybackJob> job;
        TaskId task_id;
        std::shared_ptr<const Bytes> audio;
        std::shared_ptr<AudioFeed> feed;
        std::chrono::steady_clock::time_point not_before;  // the start pulse's end
        std::chrono::steady_clock::duration cap;
        std::optional<int> device;
        std::shared_ptr<AudioOutput> output;
        std::shared_ptr<std::atomic<bool>> stop;
        Executor loop;
    };

    awaitable<void> _play_task();
    awaitable<void> _play_audio(const Entry& entry, std::optional<int> device,
                                std::chrono::steady_clock::time_point not_before);
    // The playback thread: decodes progressively and writes piece by piece, at most `cap` of audio.
    static void _play_audio_sync(const JobArgs& args);
    void let_go(const Entry& entry);
    void feed_closed(TaskId id);
    void _load_devices();
    void call_hook(const Hook& hook) const;
    void set_stop_signal() { _playback_stop_event->store(true); }
    void clear_stop_signal();
    void abandon_playback_wait();

    Executor loop_;
    asio::thread_pool& pool_;
    // The worker, and anything else started on the player's behalf; stop() joins them.
    TaskGroup tasks_;
    Task<void> worker_;
    // The idle worker waits here; add_audio wakes it.
    WaitQueue added_;
    // A paused entry whose playback thread has ended waits here for resume, cancel or clear.
    WaitQueue resumed_;
    AudioBackend backend_;
    PlayerPeriods periods_;
    TaskId _task_counter = 1;
    std::shared_ptr<PlaybackJob> _current_playback_task;
    // Each playback thread keeps the signal it started with; clearing installs a fresh one, so a
    // late thread of an earlier entry can never see its signal cleared.
    std::shared_ptr<std::atomic<bool>> _playback_stop_event = std::make_shared<std::atomic<bool>>(false);
    bool current_abandoned_ = false;
    bool paused_ = false;
};

// The hooks of one owner, set for as long as it holds this. Going, it clears those that are
// still its own: stop() may have cleared the start and end hooks already, and a hook set since by
// someone else stays. The player must outlive it.
class PlayerHookSubscription {
public:
    using Hook = AsyncAudioPlayer::Hook;
    PlayerHookSubscription(AsyncAudioPlayer& player, Hook on_start, Hook on_ended, Hook on_add,
                           Hook on_paused = {}, Hook on_resumed = {}, Hook on_boundary = {})
        : player_(player) {
        player_.on_playback_start = own(std::move(on_start));
        player_.on_playback_ended = own(std::move(on_ended));
        player_.on_playback_add = own(std::move(on_add));
        player_.on_playback_paused = own(std::move(on_paused));
        player_.on_playback_resumed = own(std::move(on_resumed));
        player_.on_playback_boundary = own(std::move(on_boundary));
    }
    ~PlayerHookSubscription() {
        for (Hook* hook :
             {&player_.on_playback_start, &player_.on_playback_ended, &player_.on_playback_add,
              &player_.on_playback_paused, &player_.on_playback_resumed, &player_.on_playback_boundary}) {
            const auto* owned = hook->target<Owned>();
            if (owned && owned->owner == this) *hook = nullptr;
        }
    }
    PlayerHookSubscription(const PlayerHookSubscription&) = delete;
    PlayerHookSubscription& operator=(const PlayerHookSubscription&) = delete;

private:
    struct Owned {
        const PlayerHookSubscription* owner;
        Hook hook;
        void operator()(const Json& status) const { hook(status); }
    };
    Hook own(Hook hook) const { return hook ? Hook(Owned{this, std::move(hook)}) : Hook(); }
    AsyncAudioPlayer& player_;
};

}  // namespace ns
