#include "playback/async_audio_player.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <limits>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "core/console.hpp"
#include "core/encoding.hpp"
#include "core/errors.hpp"
#include "playback/audio_decoder.hpp"
#include "playback/portaudio_output.hpp"

namespace ns {

namespace {

constexpr std::size_t kPieceBytes = 1024;

std::exception_ptr cancellation() {
    return std::make_exception_ptr(boost::system::system_error(asio::error::operation_aborted));
}

std::optional<std::int64_t> whole_number(const Json& v) {
    if (v.is_number_integer()) return v.get<std::int64_t>();
    if (v.is_number_unsigned()) {
        const auto u = v.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        return static_cast<std::int64_t>(u);
    }
    if (v.is_number_float()) {
        const double d = v.get<double>();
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
    if (i == end) return 0;
    std::int64_t n = 0;
    for (; i < end; ++i) {
        if (!std::isdigit(static_cast<unsigned char>(s[i]))) return 0;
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
}

// --- queue ---

void AsyncAudioPlayer::start() {
    if (worker_.valid() && !worker_.done()) return;
    running = true;
    worker_ = tasks_.spawn(_play_task());
}

awaitable<void> AsyncAudioPlayer::stop() {
    running = false;
    tasks_.cancel_all();
    set_stop_signal();
    abandon_playback_wait();
    on_playback_start = nullptr;
    on_playback_ended = nullptr;
    console::line("[AsyncAudioPlayer] Stopped");
    co_await tasks_.join();
}

std::optional<AsyncAudioPlayer::TaskId> AsyncAudioPlayer::add_audio(Bytes audio, std::string text) {
    if (static_cast<std::int64_t>(queue.size()) >= max_queue_size) return std::nullopt;
    const TaskId id = _task_counter++;
    queue.push_back(Entry{id, std::make_shared<const Bytes>(std::move(audio)), std::move(text)});
    added_.notify_all();
    call_hook(on_playback_add);
    return id;
}

bool AsyncAudioPlayer::cancel_audio(TaskId task_id) {
    const auto it =
        std::find_if(queue.begin(), queue.end(), [&](const Entry& e) { return e.task_id == task_id; });
    if (it == queue.end()) return false;
    if (current_task_id == task_id) {
        set_stop_signal();
        abandon_playback_wait();
        current_abandoned_ = true;
    }
    queue.erase(it);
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
    queue.clear();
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
    while (static_cast<std::int64_t>(queue.size()) > new_size) queue.pop_front();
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

        // Start pulse: a thread of an earlier entry still writing sees the signal and ends.
        set_stop_signal();
        co_await sleep_for(periods_.start_pulse);
        clear_stop_signal();

        std::optional<int> device;
        if (default_device_id) {
            const auto it = _device_stable_id_map.find(*default_device_id);
            if (it != _device_stable_id_map.end()) device = it->second;
        }
        // An entry cancelled before its playback began is not played.
        if (!current_abandoned_) {
            try {
                co_await _play_audio(entry.audio, device);
            } catch (...) {
            }
        }

        if (!queue.empty() && queue.front().task_id == entry.task_id) queue.pop_front();
        current_task_id.reset();
        call_hook(on_playback_ended);
    }
    co_return;
}

awaitable<void> AsyncAudioPlayer::_play_audio(std::shared_ptr<const Bytes> audio, std::optional<int> device) {
    clear_stop_signal();
    const auto job = std::make_shared<PlaybackJob>();
    _current_playback_task = job;
    // Decoding happens on the playback thread too: the loop never waits for it.
    asio::post(pool_, [job, audio = std::move(audio), device, cap = periods_.playback_cap,
                       output = backend_.output, stop = _playback_stop_event, loop = loop_] {
        std::exception_ptr err;
        try {
            _play_audio_sync(*audio, cap, device, output, stop);
        } catch (...) {
            err = std::current_exception();
        }
        asio::post(loop, [job, err] {
            if (err)
                job->outcome.set_exception(err);
            else
                job->outcome.set_value();
        });
    });
    std::exception_ptr failure;
    try {
        co_await with_timeout(job->outcome.wait(), periods_.playback_cap);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        set_stop_signal();
        if (!job->outcome.done()) job->outcome.set_exception(cancellation());
    }
    if (_current_playback_task == job) _current_playback_task.reset();
    if (failure) std::rethrow_exception(failure);
}

void AsyncAudioPlayer::_play_audio_sync(const Bytes& audio, std::chrono::steady_clock::duration cap,
                                        std::optional<int> device, std::shared_ptr<AudioOutput> output,
                                        std::shared_ptr<std::atomic<bool>> stop) {
    try {
        AudioDecoder decoder(audio.data(), audio.size());
        if (stop->load()) return;  // abandoned while its first block was decoded: no device
        const auto stream = output->open(decoder.channels(), decoder.sample_rate(), device);
        // Never more than the cap's worth of audio, even to an output that takes it faster than it plays.
        const double cap_frames = std::chrono::duration<double>(cap).count() * decoder.sample_rate();
        std::uint64_t left = static_cast<std::uint64_t>(std::ceil(std::max(cap_frames, 0.0))) *
                             static_cast<std::uint64_t>(decoder.channels());
        std::array<std::int16_t, kPieceBytes / sizeof(std::int16_t)> piece;
        while (left > 0) {
            const std::size_t n = decoder.read(
                piece.data(), static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), left)));
            if (n == 0) break;
            left -= n;
            if (stop->load()) break;
            stream->write(reinterpret_cast<const std::uint8_t*>(piece.data()), n * sizeof(std::int16_t));
        }
        stream->finish(*stop);
    } catch (...) {
        stop->store(true);
        throw;
    }
}

void AsyncAudioPlayer::call_hook(const Hook& hook) const {
    if (!hook) return;
    const Hook h = hook;  // the hook may replace itself (stop() does)
    try {
        h(get_queue_status());
    } catch (...) {
    }
}

void AsyncAudioPlayer::clear_stop_signal() {
    if (_playback_stop_event->load()) _playback_stop_event = std::make_shared<std::atomic<bool>>(false);
}

void AsyncAudioPlayer::abandon_playback_wait() {
    if (_current_playback_task && !_current_playback_task->outcome.done())
        _current_playback_task->outcome.set_exception(cancellation());
}

// --- devices ---

std::string AsyncAudioPlayer::_generate_stable_device_id(int host_api, const std::string& name) {
    return sha1_hex(std::to_string(host_api) + "-" + name).substr(0, 16);
}

void AsyncAudioPlayer::_load_devices() {
    const auto scan = backend_.devices->scan();
    const int n = scan->device_count();
    _device_stable_id_map.clear();
    for (int i = 0; i < n; ++i) {
        const DeviceInfo info = scan->device_info(i);
        if (channel_count(info.max_output_channels) <= 0) continue;
        if (!scan->test_open(i)) continue;
        _device_stable_id_map[_generate_stable_device_id(info.host_api, info.name)] = i;
    }
}

Json AsyncAudioPlayer::list_audio_devices() {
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
        return backend_.devices->scan()->test_open(index);
    } catch (...) {
        return false;
    }
}

}  // namespace ns
