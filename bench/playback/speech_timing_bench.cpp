// Speech that plays as it arrives, heard through PulseAudio's null sink (tests/playback/pulse_sink.hpp):
// the time from the first audio bytes' arrival to the first sound (WAV and MP3, delivered at three
// times real time after 300 ms of nothing, as the online service does), the longest silence where
// two segments join, the time from pause to the last sound, and how far each word event is from
// its sound, and how the output's played position moves. Positions in the recording are compared
// with how much had been recorded at the moment, so the recorder's own latency (about 10 ms)
// counts in those figures; word events, whose moment is known, against the recording's own clock.
// Needs pulseaudio, pactl, parec and lame.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/audio_feed.hpp"
#include "playback/async_audio_player.hpp"
#include "playback/portaudio_output.hpp"
#include "pulse_sink.hpp"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using pulsesink::Recorder;

namespace {

constexpr int kAudioRate = 24000;

ns::Bytes make_wav(const std::vector<std::int16_t>& s) {
    ns::Bytes b;
    auto put = [&](std::uint32_t v, int k) {
        for (int i = 0; i < k; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    };
    auto tag = [&](const char* t) {
        for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(t[i]));
    };
    const auto n = static_cast<std::uint32_t>(s.size());
    tag("RIFF"), put(36 + 2 * n, 4), tag("WAVE"), tag("fmt "), put(16, 4), put(1, 2), put(1, 2);
    put(kAudioRate, 4), put(kAudioRate * 2, 4), put(2, 2), put(16, 2), tag("data"), put(2 * n, 4);
    for (auto x : s) put(static_cast<std::uint16_t>(x), 2);
    return b;
}

// A 440 Hz sine, loud where `loud` says (seconds from the start).
std::vector<std::int16_t> sine(
    double seconds, const std::function<bool(double)>& loud = [](double) { return true; }) {
    std::vector<std::int16_t> s(static_cast<std::size_t>(seconds * kAudioRate));
    for (std::size_t i = 0; i < s.size(); ++i) {
        const double t = double(i) / kAudioRate;
        s[i] = loud(t) ? static_cast<std::int16_t>(12000 * std::sin(2 * M_PI * 440 * t)) : 0;
    }
    return s;
}

ns::Bytes mp3_of(const ns::Bytes& wav) {
    const std::string dir = pulsesink::PulseSink::dir;
    pulsesink::write_file(dir + "/in.wav", std::string(wav.begin(), wav.end()));
    if (!pulsesink::quiet("lame --quiet -b 48 " + dir + "/in.wav " + dir + "/out.mp3")) return {};
    const auto b = pulsesink::read_file(dir + "/out.mp3");
    return ns::Bytes(b.begin(), b.end());
}

bool loud(std::int16_t x) { return std::abs(x) > 300; }

struct Rig {
    ns::asio::io_context io;
    ns::asio::thread_pool pool{2};
    ns::AsyncAudioPlayer player{io.get_executor(), pool, 20, ns::AudioBackend::portaudio()};
    int ended = 0;
    Rig() {
        player.on_playback_ended = [this](const ns::Json&) { ++ended; };
        player.start();
    }
    ~Rig() {
        auto stopping = ns::spawn(io.get_executor(), player.stop());
        run_until([&] { return stopping.done(); });
        pool.join();
    }
    void run_until(const std::function<bool()>& done) {
        while (!done()) {
            io.restart();
            io.run_for(1ms);
        }
    }
    void run_for(Clock::duration d) {
        const auto end = Clock::now() + d;
        run_until([&] { return Clock::now() >= end; });
    }
    // The file delivered at three times real time, 20 ms of audio at a time, as segment(s) of `f`.
    void deliver(ns::AudioFeed& f, const ns::Bytes& file, double seconds) {
        const std::size_t chunks = std::max<std::size_t>(1, static_cast<std::size_t>(seconds / 0.02));
        const std::size_t per = (file.size() + chunks - 1) / chunks;
        for (std::size_t at = 0; at < file.size(); at += per) {
            f.append(std::string_view(reinterpret_cast<const char*>(file.data()) + at,
                                      std::min(per, file.size() - at)));
            run_for(std::chrono::microseconds(20'000 / 3));
        }
        f.end_segment();
    }
};

std::ptrdiff_t first_loud(const std::vector<std::int16_t>& s, std::size_t from = 0) {
    for (std::size_t i = from; i < s.size(); ++i)
        if (loud(s[i])) return static_cast<std::ptrdiff_t>(i);
    return -1;
}

double ms(double samples) { return samples * 1000.0 / pulsesink::kRate; }

void first_sound() {
    const ns::Bytes wav = make_wav(sine(1.0));
    const ns::Bytes mp3 = mp3_of(wav);
    for (const auto& [name, file] : {std::pair{"WAV", wav}, std::pair{"MP3", mp3}}) {
        std::vector<double> got;
        for (int round = 0; round < 3; ++round) {
            Recorder rec;
            Rig r;
            auto f = std::make_shared<ns::AudioFeed>(r.io.get_executor());
            r.player.add_feed(f, "first sound");
            r.run_for(300ms);  // the first audio frame is on its way
            const std::size_t arrived = rec.recorded();
            r.deliver(*f, file, 1.0);
            f->finish();
            r.run_until([&] { return r.ended == 1; });
            const auto s = rec.samples();
            const auto at = first_loud(s);
            if (at >= 0) got.push_back(ms(double(at) - double(arrived)));
        }
        std::sort(got.begin(), got.end());
        if (got.empty()) continue;
        std::printf(
            "speak, %s fed at 3x real time: first sound %.0f ms after the first bytes (median of %zu; max "
            "%.0f)\n",
            name, got[got.size() / 2], got.size(), got.back());
    }
}

void join_gap() {
    const ns::Bytes a = make_wav(sine(0.6)), b = make_wav(sine(0.6));
    const ns::Bytes ma = mp3_of(a), mb = mp3_of(b);
    for (const auto& [name, x, y] : {std::tuple{"WAV", a, b}, std::tuple{"MP3", ma, mb}}) {
        Recorder rec;
        Rig r;
        auto f = std::make_shared<ns::AudioFeed>(r.io.get_executor());
        r.player.add_feed(f, "two pieces");
        r.deliver(*f, x, 0.6);
        r.deliver(*f, y, 0.6);
        f->finish();
        r.run_until([&] { return r.ended == 1; });
        const auto s = rec.samples();
        const auto start = first_loud(s);
        std::size_t longest = 0, run = 0;
        std::ptrdiff_t last = start;
        for (std::size_t i = static_cast<std::size_t>(std::max<std::ptrdiff_t>(start, 0)); i < s.size();
             ++i) {
            if (loud(s[i])) {
                longest = std::max(longest, run);
                run = 0;
                last = static_cast<std::ptrdiff_t>(i);
            } else {
                ++run;
            }
        }
        std::printf(
            "speak, two %s segments: longest silence inside the sound %.1f ms (sound %.0f ms of 1200)\n",
            name, ms(double(longest)), ms(double(last - start + 1)));
    }
}

void pause_to_silence() {
    std::vector<double> got;
    for (int round = 0; round < 4; ++round) {
        Recorder rec;
        Rig r;
        r.player.add_audio(make_wav(sine(2.0)), "paused");
        r.run_for(std::chrono::milliseconds(700 + 53 * round));
        const std::size_t at_pause = rec.recorded();
        r.player.pause();
        r.run_for(600ms);
        r.player.resume();
        r.run_until([&] { return r.ended == 1; });
        const auto s = rec.samples();
        // The last sound before the long silence.
        std::size_t run = 0;
        std::ptrdiff_t last = -1;
        for (std::size_t i = 0; i < s.size(); ++i) {
            if (loud(s[i])) {
                if (run > pulsesink::kRate / 5 && last >= 0) break;
                last = static_cast<std::ptrdiff_t>(i);
                run = 0;
            } else {
                ++run;
            }
        }
        got.push_back(ms(double(last) - double(at_pause)));
    }
    std::sort(got.begin(), got.end());
    std::printf(
        "pause to the last sound: median %.0f ms, max %.0f ms (24 kHz mono, PortAudio's ALSA output to "
        "PulseAudio)\n",
        got[got.size() / 2], got.back());
}

// The recording's clock: sample i was heard at start() + i / rate. The recorder writes each sample
// some time after it was heard, so the earliest (time seen - samples written by then) over many
// looks is when its first sample was heard; the samples written at a moment lag that moment by
// parec's latency and its writes.
class RecordingClock {
public:
    explicit RecordingClock(const Recorder& rec) : rec_(rec), watch_([this] { run(); }) {}
    ~RecordingClock() {
        stop_ = true;
        watch_.join();
    }
    double ms_heard(std::size_t sample) const {  // since the bench's epoch
        std::lock_guard lock(mutex_);
        return ms_since(start_) + ms(double(sample));
    }
    static double ms_since(Clock::time_point t) {
        return std::chrono::duration<double, std::milli>(t - epoch()).count();
    }

private:
    static Clock::time_point epoch() {
        static const Clock::time_point e = Clock::now();
        return e;
    }
    void run() {
        bool first = true;
        while (!stop_) {
            const auto now = Clock::now();
            const std::size_t n = rec_.recorded();
            if (n > 0) {
                const auto start = now - std::chrono::nanoseconds(
                                             static_cast<std::int64_t>(1e9 * double(n) / pulsesink::kRate));
                std::lock_guard lock(mutex_);
                if (first || start < start_) start_ = start;
                first = false;
            }
            std::this_thread::sleep_for(1ms);
        }
    }
    const Recorder& rec_;
    mutable std::mutex mutex_;
    Clock::time_point start_{};
    std::atomic<bool> stop_{false};
    std::thread watch_;
};

void boundary_error() {
    // Bursts of 80 ms every 157 ms, in two segments of seven; a word mark at each burst. The
    // output's played position moves a period at a time (42.7 ms at 24 kHz): a spacing that is no
    // whole number of periods puts the marks at different points of it, so the figures cover the
    // whole step and not one point of it per run.
    const auto bursts = [](double t) { return t >= 0.15 && t < 1.2 && std::fmod(t - 0.15, 0.157) < 0.08; };
    const ns::Bytes seg = make_wav(sine(1.3, bursts));
    std::vector<ns::SpeechMark> marks;
    for (int k = 0; k < 7; ++k) marks.push_back({"word", "w" + std::to_string(k), 150 + 157 * k, 80});
    Recorder rec;
    RecordingClock clock(rec);
    Rig r;
    std::vector<double> told;
    r.player.on_playback_boundary = [&](const ns::Json&) {
        told.push_back(RecordingClock::ms_since(Clock::now()));
    };
    auto f = std::make_shared<ns::AudioFeed>(r.io.get_executor());
    r.player.add_feed(f, "words");
    f->add_marks(marks);
    r.deliver(*f, seg, 1.3);
    f->add_marks(marks);
    r.deliver(*f, seg, 1.3);
    f->finish();
    r.run_until([&] { return r.ended == 1; });
    std::this_thread::sleep_for(300ms);
    const auto s = rec.samples();
    std::vector<std::size_t> onsets;
    std::size_t run = pulsesink::kRate;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (loud(s[i])) {
            if (run > pulsesink::kRate / 20) onsets.push_back(i);
            run = 0;
        } else {
            ++run;
        }
    }
    if (onsets.size() != told.size()) {
        std::printf("word events: %zu told, %zu bursts heard: not compared\n", told.size(), onsets.size());
        return;
    }
    double sum = 0, worst = 0, low = 1e9, high = -1e9;
    for (std::size_t k = 0; k < told.size(); ++k) {
        const double e = clock.ms_heard(onsets[k]) - told[k];
        sum += e;
        worst = std::max(worst, std::abs(e));
        low = std::min(low, e);
        high = std::max(high, e);
    }
    std::printf(
        "word events against their sound (sound later +): mean %+.1f ms, worst %.1f ms over %zu events "
        "(from %+.1f to %+.1f)\n",
        sum / double(told.size()), worst, told.size(), low, high);
}

// What the word events are told against: the output's played position (frames written less what
// it holds), as an entry's playback thread sees it after each write of 10 ms.
void played_position_steps() {
    const auto backend = ns::AudioBackend::portaudio();
    const auto ready = backend.output->prepare();
    std::unique_ptr<ns::OutputStream> stream;
    try {
        stream = backend.output->open(1, kAudioRate, std::nullopt);
    } catch (const std::exception& e) {
        std::printf("played position: not measured (%s)\n", e.what());
        return;
    }
    const std::vector<std::int16_t> piece(kAudioRate / 100);
    std::size_t written = 0;
    long last = -1;
    std::vector<double> steps;
    for (int i = 0; i < 200; ++i) {
        stream->write(reinterpret_cast<const std::uint8_t*>(piece.data()), piece.size() * 2);
        written += piece.size();
        const long held = static_cast<long>(stream->held_frames());
        const long played = static_cast<long>(written) - held;
        if (i >= 50 && last >= 0 && played != last)
            steps.push_back(1000.0 * double(played - last) / kAudioRate);
        last = played;
    }
    std::atomic<bool> stop{true};
    stream->finish(stop);
    if (steps.empty()) return;
    std::sort(steps.begin(), steps.end());
    std::printf(
        "played position at 24 kHz mono (written less held, after each 10 ms write): moves in steps of "
        "median %.1f ms (%.1f to %.1f, %zu steps in 1.5 s)\n",
        steps[steps.size() / 2], steps.front(), steps.back(), steps.size());
}

}  // namespace

int main() {
    pulsesink::PulseSink::start();
    if (!pulsesink::PulseSink::skip_reason.empty()) {
        std::printf("speech timing: skipped (%s)\n", pulsesink::PulseSink::skip_reason.c_str());
        pulsesink::PulseSink::end();
        return 0;
    }
    try {
        first_sound();
        join_gap();
        pause_to_silence();
        boundary_error();
        played_position_steps();
    } catch (const std::exception& e) {
        std::printf("speech timing: %s\n", e.what());
    }
    pulsesink::PulseSink::end();
}
