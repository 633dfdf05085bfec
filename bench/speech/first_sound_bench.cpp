// First sound of speech through the real service, heard through a real-time sink: the service
// plays to a PulseAudio null sink of our own, whose monitor is recorded (parec, 8 kHz mono), and
// the fake online service paces its audio as the real one does (first audio frame 300 ms after the
// request, then 3x real time) with a WordBoundary for every word. Figures, no assertions:
//   - request to first sound for `play` and `speak`: short (~40 bytes), long (~2,000) and very
//     long (three pieces of at most 4096 bytes) texts;
//   - the silence at each piece join of a very long `speak`, and what of it is beyond the
//     silence the piece itself leaves after its last tone;
//   - each `playback_boundary` against the moment its word is heard in the recording;
//   - `pause` to silence and `resume` to sound;
//   - the service's peak memory (VmHWM) for a very long `play` and `speak`.
// The fake's audio is real MP3 (lame: 24 kHz mono, 48 kbit/s CBR, as the online service sends):
// every word is a tone that starts at the word's offset in the fake's metadata after 15 ms of
// silence, so each word's start can be found in the recording. 6 ms of audio per byte of text
// keeps the very long text at about a minute. Needs pulseaudio, pactl, parec and lame.
//
//   speech_first_sound_bench BUILD_DIR
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "pulse_sink.hpp"
#include "service_host/child_process.hpp"
#include "service_host/host_link.hpp"
#include "support/fake_edge.hpp"

using namespace std::chrono_literals;
using namespace ns;
using namespace ns::host;
using ns::testing::FakeEdge;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

constexpr int kRecordRate = 8000;  // the recording's samples per second
constexpr int kAudioRate = 24000;  // the fake's MP3
constexpr double kSecondsPerByte = 0.006;
constexpr double kWordGap = 0.015;     // silence before every word's start (and at a piece's end)
constexpr int kLoud = 300;             // a sample above this is sound
constexpr int kMinSilence = 64;        // 8 ms at 8 kHz: a silence that makes the next sound a start
constexpr double kFirstFrameMs = 300;  // the fake's delay before the first audio frame

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

bool run_quietly(const std::string& command) {
    return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

std::string read_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::size_t proc_kb(pid_t pid, const std::string& key) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string k;
    std::size_t v = 0;
    while (in >> k)
        if (k == key + ":") return (in >> v) ? v : 0;
    return 0;
}

// What the null sink (tests/playback/pulse_sink.hpp: its daemon, and this process's environment
// routed to it, which the service inherits) plays, recorded into a file as it plays; and the
// recording's clock: sample i was heard at heard_at(i).
class Sink {
public:
    Sink() {
        pulsesink::PulseSink::start();
        if (!pulsesink::PulseSink::skip_reason.empty()) throw Error(pulsesink::PulseSink::skip_reason);
        dir_ = pulsesink::PulseSink::dir;
        ProcessOptions r;
        r.argv = {"/bin/sh", "-c",
                  "exec parec --device=testsink.monitor --format=s16le --rate=8000 --channels=1 "
                  "--latency-msec=5 > " +
                      recording()};
        recorder_ = std::make_unique<ChildProcess>(std::move(r));
        // An idle null sink renders in 2 s blocks: kick it until the recorder receives data.
        for (int i = 0; i < 50 && size() == 0; ++i) {
            pulsesink::quiet("pactl suspend-sink testsink 1");
            pulsesink::quiet("pactl suspend-sink testsink 0");
            std::this_thread::sleep_for(100ms);
        }
        if (size() == 0) throw Error("the recorder received nothing");
        clock_ = std::thread([this] { watch(); });
    }
    ~Sink() {
        stop_ = true;
        if (clock_.joinable()) clock_.join();
        recorder_.reset();
        pulsesink::PulseSink::end();
    }

    std::string recording() const { return dir_ + "/rec.raw"; }
    std::size_t samples() const { return size() / 2; }

    // When sample `i` was heard. The recorder has written each sample some time after that, so
    // the earliest (time seen - samples written by then) over many looks is the recording's start.
    Clock::time_point heard_at(std::size_t i) const {
        std::lock_guard lock(mutex_);
        return start_ + std::chrono::nanoseconds(static_cast<std::int64_t>(1e9 * double(i) / kRecordRate));
    }
    std::size_t sample_at(Clock::time_point t) const {
        std::lock_guard lock(mutex_);
        return t <= start_ ? 0
                           : static_cast<std::size_t>(std::chrono::duration<double>(t - start_).count() *
                                                      kRecordRate);
    }

    std::vector<std::int16_t> read(std::size_t from) const {
        std::ifstream in(recording(), std::ios::binary);
        in.seekg(static_cast<std::streamoff>(from * 2));
        const std::string bytes(std::istreambuf_iterator<char>(in), {});
        std::vector<std::int16_t> s(bytes.size() / 2);
        std::memcpy(s.data(), bytes.data(), s.size() * 2);
        return s;
    }

private:
    std::size_t size() const {
        std::error_code ec;
        const auto n = fs::file_size(recording(), ec);
        return ec ? 0 : std::size_t(n);
    }
    void watch() {
        bool first = true;
        while (!stop_) {
            const auto now = Clock::now();
            const std::size_t n = samples();
            const auto start =
                now - std::chrono::nanoseconds(static_cast<std::int64_t>(1e9 * double(n) / kRecordRate));
            {
                std::lock_guard lock(mutex_);
                if (first || start < start_) start_ = start;
            }
            first = false;
            std::this_thread::sleep_for(1ms);
        }
    }

    std::string dir_;
    std::unique_ptr<ChildProcess> recorder_;
    mutable std::mutex mutex_;
    Clock::time_point start_{};
    std::atomic<bool> stop_{false};
    std::thread clock_;
};

// What the fake sends for a piece of text: MP3 whose words start where its metadata says.
struct PieceAudio {
    std::string mp3;
    std::size_t samples = 0;                            // PCM at 24 kHz
    std::vector<std::pair<std::string, double>> words;  // text, start in seconds
    // Whether the word has a tone: the fake spreads its words over the MP3's own frames too, so a
    // piece's last word can start where its audio has ended already.
    std::vector<bool> toned;
    double tail = 0;  // seconds of silence after the piece's last tone
};

class AudioMaker {
public:
    explicit AudioMaker(std::string dir) : dir_(std::move(dir)) {}

    const PieceAudio& operator()(const std::string& text) {
        std::lock_guard lock(mutex_);
        auto it = made_.find(text);
        if (it != made_.end()) return it->second;
        PieceAudio a;
        // A tenth of a second more than the text's share: the fake counts the MP3's own frames
        // (its first and last) as audio too, which puts its last word that much later.
        a.samples = static_cast<std::size_t>((std::max(0.3, kSecondsPerByte * double(text.size())) + 0.1) *
                                             kAudioRate);
        std::vector<std::int16_t> pcm(a.samples);
        // The fake spreads its words over the audio's length as bytes / (6000 per second): with
        // CBR the length is known before the tones are placed.
        const double seconds = double(encode(pcm).size()) / 6000.0;
        std::vector<std::size_t> starts;
        for (std::size_t at = 0; at < text.size();) {
            if (std::isspace(static_cast<unsigned char>(text[at]))) {
                ++at;
                continue;
            }
            std::size_t end = at;
            while (end < text.size() && !std::isspace(static_cast<unsigned char>(text[end]))) ++end;
            const double start = seconds * double(at) / double(text.size());
            a.words.emplace_back(text.substr(at, end - at), start);
            starts.push_back(static_cast<std::size_t>(start * kAudioRate));
            at = end;
        }
        const auto gap = static_cast<std::size_t>(kWordGap * kAudioRate);
        std::size_t last_tone_end = 0;
        for (std::size_t w = 0; w < starts.size(); ++w) {
            const std::size_t from = starts[w];
            const std::size_t next = w + 1 < starts.size() ? starts[w + 1] : a.samples;
            const std::size_t to = std::min(a.samples, next > gap ? next - gap : 0);
            // Shorter than this is not heard as a word of its own (the recording's 8 kHz, MP3's smear).
            a.toned.push_back(to >= from + kAudioRate / 50);
            if (a.toned.back()) last_tone_end = to;
            for (std::size_t k = from; k < to; ++k) {
                const double fade = std::min({1.0, double(k - from) / 72.0, double(to - k) / 72.0});
                pcm[k] = static_cast<std::int16_t>(10000 * fade *
                                                   std::sin(2 * M_PI * 440 * double(k - from) / kAudioRate));
            }
        }
        a.tail = double(a.samples - last_tone_end) / kAudioRate;
        a.mp3 = encode(pcm);
        return made_.emplace(text, std::move(a)).first->second;
    }

private:
    std::string encode(const std::vector<std::int16_t>& pcm) const {
        const std::string raw = dir_ + "/piece.raw", mp3 = dir_ + "/piece.mp3";
        std::ofstream(raw, std::ios::binary)
            .write(reinterpret_cast<const char*>(pcm.data()), static_cast<std::streamsize>(pcm.size() * 2));
        if (!run_quietly("lame -r -s 24 --bitwidth 16 --signed --little-endian -m m -b 48 --cbr --silent " +
                         raw + " " + mp3))
            throw Error("lame failed");
        return read_text(mp3);
    }

    std::string dir_;
    std::mutex mutex_;
    std::map<std::string, PieceAudio> made_;
};

// Starts of sound in the recording: a loud sample after at least 8 ms of silence; with the
// silence before each.
struct Start {
    std::size_t at = 0;
    std::size_t silence = 0;  // samples
};
std::vector<Start> starts_in(const std::vector<std::int16_t>& s, std::size_t offset) {
    std::vector<Start> out;
    std::size_t quiet = kMinSilence;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (std::abs(int(s[i])) > kLoud) {
            if (quiet >= kMinSilence) out.push_back({offset + i, quiet});
            quiet = 0;
        } else {
            ++quiet;
        }
    }
    return out;
}

std::string words(std::size_t bytes, const std::string& lead) {
    static const char* vocabulary[] = {
        "assistant", "answers",  "speaking", "sentence", "listening", "together", "carefully", "morning",
        "library",   "question", "straight", "through",  "without",   "waiting",  "reading",   "further"};
    std::string t = lead;
    for (std::size_t i = 0; t.size() < bytes; ++i) {
        t += vocabulary[(i * 7 + i / 16) % 16];
        t += (i % 11 == 10) ? ". " : " ";
    }
    t.resize(bytes);
    while (!t.empty() && t.back() == ' ') t.pop_back();
    return t + ".";
}

struct Figures {
    std::optional<double> first_sound_ms;
    std::optional<double> reply_ms;
    std::vector<double> join_silences_ms;  // beyond the previous piece's own silence after its last tone
    std::vector<double> join_heard_ms;     // the whole silence heard there
    std::vector<double> boundary_errors_ms;
    std::size_t boundaries = 0, words_heard = 0, words_designed = 0, words_toneless = 0;
    std::size_t peak_growth_kb = 0;
    std::optional<double> pause_ms, resume_ms;
    std::string note;
};

class Bench {
public:
    Bench(std::string build, std::string dir) : build_(std::move(build)), dir_(std::move(dir)), maker_(dir_) {
        edge_.first_audio_delay_ms = int(kFirstFrameMs);
        edge_.pace = 3.0;
        edge_.word_metadata = true;
        edge_.set_audio([this](const std::string& text) { return maker_(text).mp3; });
    }

    enum class Ending { first_sound, whole, pause };

    Figures run(const std::string& method, const std::string& text, Ending ending) {
        static int n = 0;
        const std::string home = dir_ + "/s" + std::to_string(++n);
        fs::create_directories(home);
        HostLink host(home + "/h.sock");
        ProcessOptions o;
        o.argv = {build_ + "/native_service"};
        o.env["PIPE_NAME"] = home + "/h.sock";
        o.env["TMPDIR"] = home;  // a speech cache of its own: every run synthesizes
        o.env["SSL_CERT_FILE"] = ns::testing::TestCerts::get().ca;
        o.env["EDGE_TTS_WSS_URL"] = edge_.wss_url();
        o.env["EDGE_TTS_VOICES_URL"] = edge_.voices_url();
        o.cwd = home;
        o.on_line = [](Stream, const std::string&) {};
        ChildProcess service(std::move(o));
        if (!host.accept(30s) || !host.wait_message([](const Message&) { return true; }, 30s))
            throw Error("the service did not connect");
        std::this_thread::sleep_for(300ms);
        const std::size_t idle_hwm = proc_kb(service.pid(), "VmHWM");

        Figures f;
        const std::size_t pieces_before = edge_.requests().size();
        const auto sent = Clock::now();
        const auto id = host.request(method, Json::array({Json{{"text", text}}}));
        const auto reply = host.wait_reply(id, 120s);
        if (!reply || !reply->json() || !reply->json()->is_number_integer()) {
            f.note = "no task: " + (reply ? reply->body() : std::string("no reply"));
            return f;
        }
        f.reply_ms = ms(reply->at - sent);
        const std::size_t from = sink_.sample_at(sent);
        const auto first = first_start(from, 120s);
        if (!first) {
            f.note = "no sound within 120 s";
            return f;
        }
        f.first_sound_ms = ms(sink_.heard_at(first->at) - sent);

        if (ending == Ending::pause) {
            std::this_thread::sleep_until(sink_.heard_at(first->at) + 2s);
            const auto paused = Clock::now();
            const auto p = host.wait_reply(host.request("pause"), 10s);
            if (!p || !p->json() || *p->json() != true)
                f.note = "pause answered " + (p ? p->body() : "nothing");
            std::this_thread::sleep_for(1500ms);
            const auto resumed = Clock::now();
            host.wait_reply(host.request("resume"), 10s);
            std::this_thread::sleep_for(1s);
            const auto s = sink_.read(sink_.sample_at(paused));
            // Silence begins at the last loud sample before the first silence of 500 ms.
            std::size_t quiet = 0, last_loud = 0;
            bool found = false;
            for (std::size_t i = 0; i < s.size() && !found; ++i) {
                if (std::abs(int(s[i])) > kLoud) {
                    quiet = 0;
                    last_loud = i;
                } else if (++quiet >= kRecordRate / 2) {
                    found = true;
                }
            }
            if (found) f.pause_ms = ms(sink_.heard_at(sink_.sample_at(paused) + last_loud + 1) - paused);
            const auto back = first_start(sink_.sample_at(resumed), 5s);
            if (back) f.resume_ms = ms(sink_.heard_at(back->at) - resumed);
            host.wait_reply(host.request("clearQueue"), 10s);
        } else if (ending == Ending::whole) {
            ended(host, 300s);
            std::this_thread::sleep_for(300ms);
            f.peak_growth_kb = proc_kb(service.pid(), "VmHWM") - idle_hwm;
            measure_words(host, pieces_before, first->at, f);
        } else {
            f.peak_growth_kb = proc_kb(service.pid(), "VmHWM") - idle_hwm;
            host.wait_reply(host.request("clearQueue"), 10s);
        }
        host.close();
        service.wait_exit(30s);
        return f;
    }

private:
    std::optional<Start> first_start(std::size_t from, Clock::duration limit) {
        const auto deadline = Clock::now() + limit;
        while (Clock::now() < deadline) {
            const auto s = sink_.read(from);
            for (std::size_t i = 0; i < s.size(); ++i)
                if (std::abs(int(s[i])) > kLoud) return Start{from + i, 0};
            std::this_thread::sleep_for(20ms);
        }
        return std::nullopt;
    }

    static bool ended(HostLink& host, Clock::duration limit) {
        return host
            .wait_message(
                [](const Message& m) {
                    const Json* j = m.json();
                    return m.type == RpcTypes::EVENT && j && j->is_object() &&
                           j->value("event", "") == "playback_ended";
                },
                std::chrono::duration_cast<milliseconds>(limit))
            .has_value();
    }

    // Each word the audio holds, found where it is heard: every word is one tone, so its sound is
    // the start of sound nearest to where it is due (the entry's first sound, its offset in the
    // entry's audio, and how far the words before it were heard from theirs), within 25 ms, and
    // never one an earlier word has taken. A piece's first word is the first start not taken
    // after the previous piece's words, within 250 ms of where it is due: what the join added is
    // measured there, not assumed, and the words after it are looked for from there on.
    // Against each word, the boundary the service sent for it (the n-th word boundary for the n-th
    // word).
    void measure_words(HostLink& host, std::size_t pieces_before, std::size_t first, Figures& f) {
        struct Word {
            std::string text;
            double at = 0;  // seconds into the entry's audio, with no silence at the joins
            bool piece_start = false;
            bool toned = true;
            double tail_before = 0;  // the previous piece's own silence at its end, in seconds
        };
        std::vector<Word> designed;
        const auto requests = edge_.requests();
        double piece_start = 0, tail = 0;
        for (std::size_t r = pieces_before; r < requests.size(); ++r) {
            const PieceAudio& a = maker_(requests[r].text);
            for (std::size_t w = 0; w < a.words.size(); ++w)
                designed.push_back({a.words[w].first, piece_start + a.words[w].second,
                                    w == 0 && r > pieces_before, a.toned[w], w == 0 ? tail : 0.0});
            piece_start += double(a.samples) / kAudioRate;
            tail = a.tail;
        }
        std::vector<Message> boundaries;
        for (const auto& m : host.messages()) {
            const Json* j = m.json();
            if (m.type == RpcTypes::EVENT && j && j->is_object() &&
                j->value("event", "") == "playback_boundary" && (*j)["data"].value("type", "") == "word")
                boundaries.push_back(m);
        }
        f.boundaries = boundaries.size();
        f.words_designed = std::size_t(
            std::count_if(designed.begin(), designed.end(), [](const Word& w) { return w.toned; }));
        f.words_toneless = designed.size() - f.words_designed;

        const auto heard = starts_in(sink_.read(first), first);
        constexpr std::int64_t kNear = kRecordRate / 40;
        constexpr std::int64_t kJoinAtMost = kRecordRate / 4;
        const bool trace = std::getenv("NS_BENCH_WORDS") != nullptr;  // each word as designed and heard
        std::int64_t shift = 0;  // samples by which the words before were heard later than designed
        std::size_t next = 0, texts_differ = 0;  // heard[next] is the first start no word has taken
        for (std::size_t k = 0; k < designed.size(); ++k) {
            const auto due = std::int64_t(first) + std::int64_t(designed[k].at * kRecordRate) + shift;
            std::optional<std::size_t> found;
            if (!designed[k].toned) {
                // Nothing of its own to be heard: its boundary is not compared.
            } else if (designed[k].piece_start) {
                for (std::size_t i = next; i < heard.size() && !found; ++i) {
                    const auto at = std::int64_t(heard[i].at);
                    if (at > due + kJoinAtMost) break;
                    if (at >= due - kNear) found = i;
                }
                if (found) {
                    // The previous piece ends in its own silence after its last tone; the rest is the join's.
                    f.join_heard_ms.push_back(1000.0 * double(heard[*found].silence) / kRecordRate);
                    f.join_silences_ms.push_back(1000.0 * double(heard[*found].silence) / kRecordRate -
                                                 1000.0 * designed[k].tail_before);
                }
            } else {
                std::int64_t best = kNear + 1;
                for (std::size_t i = next; i < heard.size(); ++i) {
                    const auto d = std::int64_t(heard[i].at) - due;
                    if (d > kNear) break;
                    if (std::abs(d) < best) best = std::abs(d), found = i;
                }
            }
            if (found) shift = std::int64_t(heard[*found].at) - (due - shift);
            const Json* b = k < boundaries.size() ? boundaries[k].json() : nullptr;
            if (trace) {
                std::fprintf(
                    stderr, "word %zu %s: designed %.3f s, heard %.3f s, boundary at %lld ms, sent %.3f s\n",
                    k, designed[k].text.c_str(), designed[k].at,
                    found ? double(heard[*found].at - first) / kRecordRate : -1.0,
                    b ? static_cast<long long>((*b)["data"].value("offset_ms", -1)) : -1LL,
                    b ? std::chrono::duration<double>(boundaries[k].at - sink_.heard_at(first)).count()
                      : -1.0);
            }
            if (!found) continue;
            next = *found + 1;
            ++f.words_heard;
            if (b) {
                if ((*b)["data"].value("text", "") != designed[k].text) ++texts_differ;
                f.boundary_errors_ms.push_back(ms(boundaries[k].at - sink_.heard_at(heard[*found].at)));
            }
        }
        if (texts_differ > 0)
            f.note = std::to_string(texts_differ) + " boundaries name another word than the audio's";
    }

    std::string build_, dir_;
    Sink sink_;
    AudioMaker maker_;
    FakeEdge edge_;
};

std::string figure(const std::optional<double>& v) {
    char b[32];
    if (!v) return "-";
    std::snprintf(b, sizeof b, "%.0f", *v);
    return b;
}

struct Spread {
    double median = 0, p95 = 0, worst = 0, mean = 0;
};
Spread spread(std::vector<double> v) {
    Spread s;
    if (v.empty()) return s;
    double sum = 0;
    for (double x : v) sum += x;
    s.mean = sum / double(v.size());
    std::sort(v.begin(), v.end(), [](double a, double b) { return std::abs(a) < std::abs(b); });
    s.median = v[v.size() / 2];
    s.p95 = v[std::min(v.size() - 1, v.size() * 95 / 100)];
    s.worst = v.back();
    return s;
}

int run(const std::string& build) {
    for (const char* tool : {"pulseaudio", "pactl", "parec", "lame"}) {
        if (!run_quietly(std::string("command -v ") + tool)) {
            std::printf("first sound: skipped (%s is not installed)\n", tool);
            return 0;
        }
    }
    char tmpl[] = "/tmp/nsfsb.XXXXXX";  // short: socket paths
    const std::string dir = ::mkdtemp(tmpl);
    struct Cleanup {
        std::string d;
        ~Cleanup() {
            std::error_code ec;
            fs::remove_all(d, ec);
        }
    } cleanup{dir};
    Bench bench(build, dir);

    struct Length {
        const char* name;
        std::size_t bytes;
    };
    const Length lengths[] = {{"short", 40}, {"long", 2000}, {"very long", 11500}};
    std::printf(
        "request to first sound (ms; heard in the recording; the fake's first audio frame leaves %.0f ms "
        "after it reads the request):\n",
        kFirstFrameMs);
    std::printf("  %-10s %8s %8s %8s | %8s %8s %8s | %s\n", "text", "play", "-300", "VmHWM+", "speak", "-300",
                "reply", "speak / play");
    std::vector<std::pair<std::string, Figures>> whole;
    for (const auto& len : lengths) {
        const Figures play = bench.run("play", words(len.bytes - 1, "Plays: "), Bench::Ending::first_sound);
        const bool through = len.bytes > 40;
        const Figures speak = bench.run("speak", words(len.bytes - 1, "Speak: "),
                                        through ? Bench::Ending::whole : Bench::Ending::first_sound);
        if (through) whole.emplace_back(std::string("speak, ") + len.name, speak);
        auto less = [](const std::optional<double>& v) {
            return v ? std::optional<double>(*v - kFirstFrameMs) : v;
        };
        char ratio[32] = "-";
        if (play.first_sound_ms && speak.first_sound_ms)
            std::snprintf(ratio, sizeof ratio, "%.3f", *speak.first_sound_ms / *play.first_sound_ms);
        std::printf("  %-10s %8s %8s %7zuk | %8s %8s %8s | %s\n", len.name,
                    figure(play.first_sound_ms).c_str(), figure(less(play.first_sound_ms)).c_str(),
                    play.peak_growth_kb, figure(speak.first_sound_ms).c_str(),
                    figure(less(speak.first_sound_ms)).c_str(), figure(speak.reply_ms).c_str(), ratio);
        for (const auto* f : {&play, &speak})
            if (!f->note.empty()) std::printf("    note: %s\n", f->note.c_str());
    }
    // The same measures for play: the instrument's check (every word start heard), and the
    // boundaries of an entry that arrived whole.
    whole.emplace(whole.begin(), "play, long",
                  bench.run("play", words(1999, "Whole: "), Bench::Ending::whole));
    for (const auto& [name, f] : whole) {
        const Spread b = spread(f.boundary_errors_ms);
        std::printf(
            "%s text played through: %zu word boundaries, %zu of %zu words with a tone found where they are "
            "due (%zu more start past their piece's audio: no tone); boundary minus heard (ms): median %.1f, "
            "mean %.1f, 95%% within %.1f, worst %.1f\n",
            name.c_str(), f.boundaries, f.words_heard, f.words_designed, f.words_toneless, b.median, b.mean,
            b.p95, b.worst);
        if (!f.join_silences_ms.empty()) {
            std::printf("  silence at the piece joins beyond the audio's own after its last tone (ms):");
            for (double s : f.join_silences_ms) std::printf(" %.1f", s);
            std::printf(" (longest %.1f); the whole silence heard there:",
                        *std::max_element(f.join_silences_ms.begin(), f.join_silences_ms.end()));
            for (double s : f.join_heard_ms) std::printf(" %.1f", s);
            std::printf("\n");
        }
        std::printf("  service peak memory growth (VmHWM): %zu kB\n", f.peak_growth_kb);
        if (!f.note.empty()) std::printf("  note: %s\n", f.note.c_str());
    }
    const Figures p = bench.run("speak", words(1999, "Pause: "), Bench::Ending::pause);
    std::printf("speak, pause 2 s after the first sound: pause to silence %s ms, resume to sound %s ms%s%s\n",
                figure(p.pause_ms).c_str(), figure(p.resume_ms).c_str(),
                p.note.empty() ? "" : "; note: ", p.note.c_str());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: speech_first_sound_bench BUILD_DIR\n");
        return 2;
    }
    try {
        return run(fs::absolute(argv[1]).string());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "speech_first_sound_bench: %s\n", e.what());
        return 1;
    }
}
