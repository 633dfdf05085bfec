#include "playback/async_audio_player.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <limits>
#include <thread>
#include <vector>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "core/console.hpp"
#include "core/encoding.hpp"
#include "core/errors.hpp"
#include "playback/audio_decoder.hpp"
#include "playback/portaudio_output.hpp"

namespace ns {

namespace {

// 512 samples, the step at which a playback notices its stop signal: 256 stereo frames, about 5 ms
// at 48000 Hz.
constexpr std::size_t kPieceBytes = 1024;

std::exception_ptr cancellation() {
    return std::make_exception_ptr(boost::system::system_error(asio::error::operation_aborted));
}

// Gives an id only for an exact whole value: 3.0 becomes 3, while 3.5, text and null give nothing.
std::optional<std::int64_t> whole_number(const Json& v) {
    if (v.is_number_integer()) return v.get<std::int64_t>();
    if (v.is_number_unsigned()) {
        const auto u = v.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        return static_cast<std::int64_t>(u);
    }
    if (v.is_number_float()) {
        const double d = v.get<double>();
        // The 9.0e18 bound stays below the 64-bit limit of about 9.22e18, so the cast that follows
        // is defined.
        if (!std::isfinite(d) || d != std::trunc(d) || std::fabs(d) > 9.0e18) return std::nullopt;
        return static_cast<std::int64_t>(d);
    }
    if (v.is_boolean()) return v.get<bool>() ? 1 : 0;  // a boolean compares equal to 1 or 0
    return std::nullopt;
}

// int() of the reported value: numbers truncate, text must hold a whole number, anything else is 0.
int channel_count(const Json& v) {
    constexpr std::int64_t cap = std::numeric_limits<int>::max();
    if (v.is_number_float()) {
        const double d = v.get<double>();
        if (!std::isfinite(d)) return 0;
        // Clamped before the cast, because converting an out-of-range double to int is undefined.
        // 2.9 gives 2.
        return static_cast<int>(std::clamp<double>(std::trunc(d), -double(cap), double(cap)));
    }
    if (v.is_number() || v.is_boolean()) {
        const auto n = whole_number(v);
        if (!n) return v.is_number_unsigned() ? static_cast<int>(cap) : 0;
        return static_cast<int>(std::clamp<std::int64_t>(*n, -cap, cap));
    }
    if (!v.is_string()) return 0;
    const auto& s = v.get_ref<const std::string&>();
    std::size_t i = 0, end = s.size();
    while (i < end && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    while (end > i && std::isspace(static_cast<unsigned char>(s[end - 1]))) --end;
    bool negative = false;
    if (i < end && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
    // Empty text, blanks alone and a bare sign all end here.
    if (i == end) return 0;
    std::int64_t n = 0;
    for (; i < end; ++i) {
        // One stray character voids the whole text: " +2 " gives 2, but "2.0" gives 0.
        if (!std::isdigit(static_cast<unsigned char>(s[i]))) return 0;
        // Capping at each digit keeps the product far inside 64 bits, however long the text is.
        n = std::min<std::int64_t>(n * 10 + (s[i] - '0'), cap);
    }
    return static_cast<int>(negative ? -n : n);
}

}  // namespace

AudioBackend AudioBackend::portaudio() {
    return {std::make_shared<PortAudioDeviceSource>(), std::make_shared<PortAudioOutput>()};
}

AsyncAudioPlayer::AsyncAudioPlayer(Executor loop, asio::thread_pool& pool, std::int64_t max_queue_size,
                                   AudioBackend backend, PlayerPeriods periods)
    : max_queue_size(max_queue_size),
      loop_(loop),
      pool_(pool),
      tasks_(std::move(loop)),
      backend_(std::move(backend)),
      periods_(periods) {
    if (max_queue_size <= 0) throw Error("Max queue size must be a positive integer.");
    _load_devices();
}

AsyncAudioPlayer::~AsyncAudioPlayer() {
    // No playback thread keeps writing, whatever the owner forgot.
    running = false;
    set_stop_signal();
    for (const Entry& e : queue) let_go(e);
}

// --- queue ---

void AsyncAudioPlayer::start() {
    // A second call while the worker runs does nothing, so two workers never share the queue.
    if (worker_.valid() && !worker_.done()) return;
    running = true;
    worker_ = tasks_.spawn(_play_task());
}

awaitable<void> AsyncAudioPlayer::stop() {
    running = false;
    tasks_.cancel_all();
    set_stop_signal();
    abandon_playback_wait();
    for (const Entry& e : queue) let_go(e);
    on_playback_start = nullptr;
    on_playback_ended = nullptr;
    console::line("[AsyncAudioPlayer] Stopped");
    co_await tasks_.join();
}

std::optional<AsyncAudioPlayer::TaskId> AsyncAudioPlayer::add_audio(Bytes audio, std::string text) {
    if (static_cast<std::int64_t>(queue.size()) >= max_queue_size) return std::nullopt;
    const TaskId id = _task_counter++;
    queue.push_back(Entry{id, std::make_shared<const Bytes>(std::move(audio)), nullptr, std::move(text)});
    added_.notify_all();
    call_hook(on_playback_add);
    return id;
}

std::optional<AsyncAudioPlayer::TaskId> AsyncAudioPlayer::add_feed(std::shared_ptr<AudioFeed> feed,
                                                                   std::string text) {
    if (!feed) return std::nullopt;
    if (static_cast<std::int64_t>(queue.size()) >= max_queue_size) {
        feed->abandon();
        return std::nullopt;
    }
    const TaskId id = _task_counter++;
    feed->on_closed_ = [this, id] { feed_closed(id); };
    queue.push_back(Entry{id, nullptr, feed, std::move(text)});
    added_.notify_all();
    call_hook(on_playback_add);
    if (feed->closed()) feed_closed(id);
    return id;
}

void AsyncAudioPlayer::feed_closed(TaskId id) {
    const auto it = std::find_if(queue.begin(), queue.end(), [&](const Entry& e) { return e.task_id == id; });
    if (it == queue.end() || current_task_id == id || !it->feed) return;
    if (!it->feed->failure() || it->feed->received_) return;
    // Failed before any audio came: nothing to wait for.
    const Entry gone = *it;
    queue.erase(it);
    let_go(gone);
    call_hook(on_playback_ended);
}

void AsyncAudioPlayer::let_go(const Entry& entry) {
    if (!entry.feed) return;
    entry.feed->on_closed_ = nullptr;
    entry.feed->abandon();
}

bool AsyncAudioPlayer::pause() {
    // A cancelled entry is still current until the worker has seen it go: it does not pause.
    if (!current_task_id || current_abandoned_ || paused_ || !_current_playback_task) return false;
    paused_ = true;
    _current_playback_task->pause = true;
    call_hook(on_playback_paused);
    return true;
}

bool AsyncAudioPlayer::resume() {
    if (!paused_) return false;
    paused_ = false;
    if (_current_playback_task) _current_playback_task->pause = false;
    resumed_.notify_all();
    call_hook(on_playback_resumed);
    return true;
}

std::chrono::steady_clock::duration AsyncAudioPlayer::PlaybackJob::idle() const {
    // The start of the idle stretch first, then the total: the playback thread adds a stretch to
    // the total before it clears its start, so a stretch that ends meanwhile is counted twice at
    // worst, never left out (which would bring the guard forward and end a healthy entry).
    const std::int64_t since = idle_since_ns.load();
    std::int64_t ns = idle_ns.load();
    if (since != 0) ns += std::chrono::steady_clock::now().time_since_epoch().count() - since;
    return std::chrono::steady_clock::duration(ns);
}

bool AsyncAudioPlayer::cancel_audio(TaskId task_id) {
    const auto it =
        std::find_if(queue.begin(), queue.end(), [&](const Entry& e) { return e.task_id == task_id; });
    if (it == queue.end()) return false;
    if (current_task_id == task_id) {
        set_stop_signal();
        abandon_playback_wait();
        current_abandoned_ = true;
        paused_ = false;
        resumed_.notify_all();
    }
    const Entry gone = *it;
    queue.erase(it);
    let_go(gone);
    return true;
}

bool AsyncAudioPlayer::cancel_audio(const Json& task_id) {
    const auto id = whole_number(task_id);
    return id && cancel_audio(*id);
}

awaitable<void> AsyncAudioPlayer::clear_queue_and_stop_playback() {
    // Abandoning the wait takes effect at once: the worker's wait is woken with a cancellation.
    if (_current_playback_task && !_current_playback_task->outcome.done()) {
        set_stop_signal();
        abandon_playback_wait();
    }
    if (current_task_id) current_abandoned_ = true;
    paused_ = false;
    resumed_.notify_all();
    const auto gone = std::move(queue);
    queue.clear();
    for (const Entry& e : gone) let_go(e);
    current_task_id.reset();
    co_return;
}

Json AsyncAudioPlayer::get_queue_status() const {
    Json tasks = Json::array();
    for (const Entry& e : queue)
        tasks.push_back(Json{{"task_id", e.task_id}, {"text_content", e.text_content}});
    Json status = Json::object();
    status["current_task"] = current_task_id ? Json(*current_task_id) : Json(nullptr);
    status["queue_size"] = queue.size();
    status["max_queue_size"] = max_queue_size;
    status["tasks"] = std::move(tasks);
    return status;
}

void AsyncAudioPlayer::set_max_queue_size(std::int64_t new_size) {
    if (new_size <= 0) throw Error("Max queue size must be a positive integer.");
    max_queue_size = new_size;
    while (static_cast<std::int64_t>(queue.size()) > new_size) {
        const Entry gone = queue.front();
        queue.pop_front();
        // The playing entry's feed goes when its playback ends.
        if (gone.task_id != current_task_id) let_go(gone);
    }
}

// --- worker ---

awaitable<void> AsyncAudioPlayer::_play_task() {
    while (running) {
        const auto state = co_await asio::this_coro::cancellation_state;
        if (cancel_requested(state)) break;
        if (queue.empty()) {
            // Cancelled here, the worker ends cancelled, without end bookkeeping.
            const auto r = co_await added_.wait();
            if (r == WaitResult::cancelled) throw_cancelled();
            continue;
        }
        const Entry entry = queue.front();
        current_task_id = entry.task_id;
        current_abandoned_ = false;
        call_hook(on_playback_start);

        // Start pulse: a thread of an earlier entry still writing sees its signal and ends before
        // this entry's first write. This entry's thread starts at once with a fresh signal: it
        // prepares the output and takes its first audio meanwhile.
        set_stop_signal();
        clear_stop_signal();
        const auto not_before = std::chrono::steady_clock::now() + periods_.start_pulse;

        std::optional<int> device;
        if (default_device_id) {
            const auto it = _device_stable_id_map.find(*default_device_id);
            if (it != _device_stable_id_map.end()) device = it->second;
        }
        try {
            co_await _play_audio(entry, device, not_before);
        } catch (...) {
        }
        // Paused as its last audio played out: the entry stays, holding the queue, until resumed
        // (or cancelled, cleared, stopped).
        while (paused_ && !current_abandoned_ && running) {
            if (co_await resumed_.wait() != WaitResult::woken) break;
        }
        // An entry cancelled before its playback began is not played; its pulse still ends first.
        if (std::chrono::steady_clock::now() < not_before)
            co_await sleep_for(not_before - std::chrono::steady_clock::now());

        paused_ = false;
        if (!queue.empty() && queue.front().task_id == entry.task_id) queue.pop_front();
        let_go(entry);
        current_task_id.reset();
        call_hook(on_playback_ended);
    }
    co_return;
}

awaitable<void> AsyncAudioPlayer::_play_audio(const Entry& entry, std::optional<int> device,
                                              std::chrono::steady_clock::time_point not_before) {
    const auto job = std::make_shared<PlaybackJob>();
    job->on_boundary = [this](const Json& event) {
        if (on_playback_boundary) on_playback_boundary(event);
    };
    _current_playback_task = job;
    // Decoding happens on the playback thread too: the loop never waits for it.
    JobArgs args{job,    entry.task_id,   entry.audio,          entry.feed, not_before, periods_.playback_cap,
                 device, backend_.output, _playback_stop_event, loop_};
    asio::post(pool_, [args = std::move(args)] {
        std::exception_ptr err;
        try {
            _play_audio_sync(args);
        } catch (...) {
            err = std::current_exception();
        }
        asio::post(args.loop, [job = args.job, err] {
            if (err)
                job->outcome.set_exception(err);
            else
                job->outcome.set_value();
        });
    });
    // The guard on a stalled output: the cap's worth of time, beside the pulse and the time the
    // entry did not play (paused, or waiting for its audio).
    std::exception_ptr failure;
    try {
        for (;;) {
            const auto deadline = not_before + periods_.playback_cap + job->idle();
            const auto now = std::chrono::steady_clock::now();
            if (now >= deadline) throw TimeoutError();
            try {
                co_await with_timeout(job->outcome.wait(), deadline - now);
                break;
            } catch (const TimeoutError&) {
                // Time it did not play may have moved the deadline: look again.
            }
        }
    } catch (...) {
        failure = std::current_exception();
    }
    job->on_boundary = nullptr;
    if (failure) {
        set_stop_signal();
        if (!job->outcome.done()) job->outcome.set_exception(cancellation());
    }
    if (_current_playback_task == job) _current_playback_task.reset();
    if (failure) std::rethrow_exception(failure);
}

namespace {

// Steady-clock nanoseconds, never 0 (0 says "not idle").
std::int64_t now_ns() {
    return std::max<std::int64_t>(1, std::chrono::steady_clock::now().time_since_epoch().count());
}

// One entry's playback on its thread: its segments decoded in turn onto one output stream (a new
// one only when the format changes), written in pieces small enough to place its marks in time.
class EntryPlayback {
public:
    EntryPlayback(const std::function<void(Json)>& post_event, std::int64_t task_id, AudioOutput& output,
                  std::optional<int> device, const std::atomic<bool>& stop, const std::atomic<bool>& pause,
                  std::atomic<std::int64_t>& idle_ns, std::atomic<std::int64_t>& idle_since_ns,
                  std::chrono::steady_clock::time_point not_before, std::chrono::steady_clock::duration cap)
        : post_event_(post_event),
          task_id_(task_id),
          output_(output),
          device_(device),
          stop_(stop),
          pause_(pause),
          idle_ns_(idle_ns),
          idle_since_ns_(idle_since_ns),
          not_before_(not_before),
          cap_s_(std::max(0.0, std::chrono::duration<double>(cap).count())) {}

    ~EntryPlayback() { idle(false); }

    // The segment's marks, offsets from its start.
    void add_marks(std::vector<SpeechMark> marks, double segment_start_ms) {
        for (auto& m : marks) {
            const double at = segment_start_ms + static_cast<double>(m.offset_ms);
            const auto pos = std::upper_bound(marks_.begin(), marks_.end(), at,
                                              [](double t, const auto& e) { return t < e.first; });
            marks_.insert(pos, {at, std::move(m)});
        }
        fire_due();
    }

    // Writes the samples in pieces; false once the entry must end (stopped or capped).
    bool play(const std::int16_t* samples, std::size_t count, int channels, int rate) {
        if (!ensure_stream(channels, rate)) return false;
        // A write returns once the device has room for it, so a piece's length is how late a
        // mark can be told: at most 1 KiB, and no more than 20 ms.
        const std::size_t per_piece =
            std::max<std::size_t>(std::min<std::size_t>(kPieceBytes / sizeof(std::int16_t) / channels,
                                                        static_cast<std::size_t>(rate) / 50),
                                  1) *
            channels;
        while (count > 0) {
            if (stop_.load()) return false;
            if (pause_.load()) {
                hold_still();
                continue;
            }
            // Never more than the cap's worth of audio, even to an output that takes it faster
            // than it plays; paused time is not played time.
            const auto cap_total =
                static_cast<std::uint64_t>(std::ceil(std::max(cap_s_ - before_s_, 0.0) * rate));
            const std::uint64_t cap_frames = cap_total > frames_at_rate_ ? cap_total - frames_at_rate_ : 0;
            const std::size_t frames =
                std::min<std::uint64_t>({count / channels, per_piece / channels, cap_frames});
            if (frames == 0) return false;
            if (!started_) {
                stream_->restart();
                started_ = true;
            }
            stream_->write(reinterpret_cast<const std::uint8_t*>(samples),
                           frames * channels * sizeof(std::int16_t));
            samples += frames * channels;
            count -= frames * channels;
            frames_at_rate_ += frames;
            fire_due();
        }
        return true;
    }

    // Nothing to write for now: the output plays what it holds, then stops until audio comes.
    void starve() {
        if (started_ && stream_ && stream_->held_frames() <= static_cast<std::size_t>(rate_ / 100)) finish();
        if (!started_) idle(true);
    }
    void fed() { idle(false); }

    // Waits out a pause (the output first plays what it holds); the next write goes on from there.
    void hold_still() {
        finish();
        idle(true);
        while (pause_.load() && !stop_.load()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        idle(false);
    }

    // A stream that a pause or a starvation stopped is not stopped again: PortAudio refuses
    // that with an error, which would end the entry before a segment in another format.
    void finish() {
        if (!stream_ || !started_) return;
        drain();
        stream_->finish(stop_);
        started_ = false;
    }

    // Entry time of all that was written.
    double written_ms() const {
        return 1000.0 * (before_s_ + (rate_ > 0 ? static_cast<double>(frames_at_rate_) / rate_ : 0.0));
    }

private:
    bool ensure_stream(int channels, int rate) {
        if (stream_ && channels == channels_ && rate == rate_) return true;
        if (stream_) {
            finish();
            stream_.reset();
        }
        // The start pulse: an earlier entry's thread has stopped writing by then.
        while (std::chrono::steady_clock::now() < not_before_) {
            if (stop_.load()) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        if (stop_.load()) return false;
        stream_ = output_.open(channels, rate, device_);
        if (rate_ > 0) before_s_ += static_cast<double>(frames_at_rate_) / rate_;
        frames_at_rate_ = 0;
        channels_ = channels;
        rate_ = rate;
        started_ = true;
        return true;
    }

    // The played position: what was written less what the output still holds.
    double played_ms() {
        const std::size_t held = started_ && stream_ ? stream_->held_frames() : 0;
        return written_ms() - (rate_ > 0 ? 1000.0 * static_cast<double>(held) / rate_ : 0.0);
    }

    // Lets the output play what it holds, hearing the marks on the way.
    void drain() {
        if (!started_ || !stream_) return;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(500) +
                              std::chrono::milliseconds(1000 * stream_->held_frames() / std::max(rate_, 1));
        while (!stop_.load() && stream_->held_frames() > 0 && std::chrono::steady_clock::now() < deadline) {
            fire_due();
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        fire_due();
    }

    void fire_due() {
        if (marks_.empty()) return;
        // Heard means its sound has been written and played: a mark that came before its audio
        // waits for it, however long the output has been silent.
        const double played = played_ms(), written = written_ms();
        std::size_t n = 0;
        while (n < marks_.size() && marks_[n].first <= played + 0.5 && marks_[n].first < written) {
            const auto& [at, m] = marks_[n];
            Json event = Json::object();
            event["task_id"] = task_id_;
            event["type"] = m.type;
            event["text"] = m.text;
            event["offset_ms"] = static_cast<std::int64_t>(std::llround(at));
            event["duration_ms"] = m.duration_ms;
            post_event_(std::move(event));
            ++n;
        }
        marks_.erase(marks_.begin(), marks_.begin() + static_cast<std::ptrdiff_t>(n));
    }

    void idle(bool on) {
        if (on) {
            if (idle_since_ns_.load() == 0) idle_since_ns_ = now_ns();
            return;
        }
        if (const std::int64_t since = idle_since_ns_.load(); since != 0) {
            idle_ns_ += now_ns() - since;
            idle_since_ns_ = 0;  // after the total has it: see PlaybackJob::idle()
        }
    }

    const std::function<void(Json)>& post_event_;
    std::int64_t task_id_;
    AudioOutput& output_;
    std::optional<int> device_;
    const std::atomic<bool>& stop_;
    const std::atomic<bool>& pause_;
    std::atomic<std::int64_t>& idle_ns_;
    std::atomic<std::int64_t>& idle_since_ns_;
    std::chrono::steady_clock::time_point not_before_;
    double cap_s_;
    std::unique_ptr<OutputStream> stream_;
    int channels_ = 0, rate_ = 0;
    bool started_ = false;
    // Played time so far: whole seconds of earlier formats, frames at the current rate.
    double before_s_ = 0;
    std::uint64_t frames_at_rate_ = 0;
    std::vector<std::pair<double, SpeechMark>> marks_;  // by time in the entry
};

}  // namespace

void AsyncAudioPlayer::_play_audio_sync(const JobArgs& args) {
    const auto& stop = *args.stop;
    try {
        const auto session = args.output->prepare();
        const std::function<void(Json)> post_event = [job = args.job, loop = args.loop](Json event) {
            asio::post(loop, [job, event = std::move(event)] {
                if (job->on_boundary) job->on_boundary(event);
            });
        };
        EntryPlayback playback(post_event, args.task_id, *args.output, args.device, stop, args.job->pause,
                               args.job->idle_ns, args.job->idle_since_ns, args.not_before, args.cap);
        std::unique_ptr<AudioDecoder> decoder;
        std::size_t segment = 0;
        double segment_start_ms = 0;
        bool feed_end = !args.feed;
        if (args.audio) decoder = std::make_unique<AudioDecoder>(args.audio->data(), args.audio->size());
        std::array<std::int16_t, kDecodeBlockSamples> block;
        // A read may end inside a frame (3, 5, 6 channels...): its start waits in front of the block.
        std::size_t part = 0;
        while (!stop.load()) {
            if (args.job->pause.load()) {
                playback.hold_still();
                continue;
            }
            const std::size_t n = decoder ? decoder->read(block.data() + part, block.size() - part) : 0;
            if (n > 0) {
                const std::size_t have = part + n;
                const std::size_t whole = have - have % static_cast<std::size_t>(decoder->channels());
                if (whole > 0 &&
                    !playback.play(block.data(), whole, decoder->channels(), decoder->sample_rate()))
                    break;
                std::copy(block.begin() + static_cast<std::ptrdiff_t>(whole),
                          block.begin() + static_cast<std::ptrdiff_t>(have), block.begin());
                part = have - whole;
                continue;
            }
            // The decoder wants bytes, or its segment is over: the feed's next piece.
            if (feed_end || args.feed->abandoned()) break;
            auto piece = args.feed->take(stop);
            const bool news = !piece.bytes.empty() || !piece.marks.empty() || piece.segment_end;
            if (news && (!decoder || piece.segment != segment)) {
                // A new segment starts where the one before it ended.
                decoder = std::make_unique<AudioDecoder>();
                part = 0;
                segment = piece.segment;
                segment_start_ms = playback.written_ms();
            }
            if (!piece.marks.empty()) playback.add_marks(std::move(piece.marks), segment_start_ms);
            if (decoder && !piece.bytes.empty())
                decoder->feed(reinterpret_cast<const std::uint8_t*>(piece.bytes.data()), piece.bytes.size());
            if (decoder && piece.segment_end) decoder->end();
            feed_end = piece.feed_end;
            if (news)
                playback.fed();
            else
                playback.starve();
        }
        playback.finish();
    } catch (...) {
        args.stop->store(true);
        throw;
    }
}

void AsyncAudioPlayer::call_hook(const Hook& hook) const {
    if (!hook) return;
    const Hook h = hook;  // the hook may replace itself (stop() does)
    try {
        // Each call gets a fresh snapshot of the queue.
        h(get_queue_status());
    } catch (...) {
    }
}

void AsyncAudioPlayer::clear_stop_signal() {
    if (_playback_stop_event->load()) _playback_stop_event = std::make_shared<std::atomic<bool>>(false);
}

void AsyncAudioPlayer::abandon_playback_wait() {
    // An outcome that is already settled is left alone, so a finished playback is not turned into
    // a cancelled one.
    if (_current_playback_task && !_current_playback_task->outcome.done())
        _current_playback_task->outcome.set_exception(cancellation());
}

// --- devices ---

std::string AsyncAudioPlayer::_generate_stable_device_id(int host_api, const std::string& name) {
    // Built from the host API and the name, such as "0-Speakers", and not from the index, which
    // can shift between scans. Two devices with the same pair share an id.
    return sha1_hex(std::to_string(host_api) + "-" + name).substr(0, 16);
}

void AsyncAudioPlayer::_load_devices() {
    // Scanned before the map is cleared: if the scan throws, the old map survives.
    const auto scan = backend_.devices->scan();
    const int n = scan->device_count();
    _device_stable_id_map.clear();
    for (int i = 0; i < n; ++i) {
        const DeviceInfo info = scan->device_info(i);
        // The cheap test comes first, so devices without outputs are never opened.
        if (channel_count(info.max_output_channels) <= 0) continue;
        if (!scan->test_open(i)) continue;
        // With equal ids the later index wins.
        _device_stable_id_map[_generate_stable_device_id(info.host_api, info.name)] = i;
    }
}

Json AsyncAudioPlayer::list_audio_devices() {
    // Takes a new scan but leaves the map alone, so a device that has just appeared is listed here
    // yet cannot become the default until refresh_devices().
    const auto scan = backend_.devices->scan();
    const int n = scan->device_count();
    Json out = Json::array();
    for (int i = 0; i < n; ++i) {
        const DeviceInfo info = scan->device_info(i);
        const int channels = channel_count(info.max_output_channels);
        if (channels <= 0) continue;
        if (!scan->test_open(i)) continue;
        Json rec = Json::object();
        rec["device_id"] = _generate_stable_device_id(info.host_api, info.name);
        rec["name"] = info.name;
        rec["index"] = i;
        rec["max_output_channels"] = channels;
        out.push_back(std::move(rec));
    }
    return out;
}

void AsyncAudioPlayer::refresh_devices() { _load_devices(); }

bool AsyncAudioPlayer::set_default_device(const Json& device_id) {
    // Null returns to the system's default output. An unknown id returns false and keeps the
    // previous choice.
    if (device_id.is_null()) {
        default_device_id.reset();
        return true;
    }
    if (!is_valid_device(device_id)) return false;
    default_device_id = device_id.get<std::string>();
    return true;
}

bool AsyncAudioPlayer::is_valid_device(const Json& device_id) const {
    return device_id.is_string() && _device_stable_id_map.count(device_id.get<std::string>()) > 0;
}

bool AsyncAudioPlayer::is_valid_output_device(int index) {
    try {
        // The index is read against a new scan, not the stored map. A failing audio system counts
        // as an invalid device.
        return backend_.devices->scan()->test_open(index);
    } catch (...) {
        return false;
    }
}

}  // namespace ns
