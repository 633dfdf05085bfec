// Playback figures. First, through the real PortAudio output on an ALSA file sink: memory across many
// device scans (listDevices) and many short entries, each of which initialises and terminates
// PortAudio, and each entry's time from opening its stream to its first write (`--churn N` sets how
// many scans and entries, 10,000 each). Then: decoding speed per format (against memcpy of the same
// PCM), the gap between two entries, the time from cancel to the playback thread's last write, the
// idle worker's CPU use, and the peak memory of an entry whose PCM would fill 11 GB.
// Needs sox, flac, oggenc and lame on PATH to make its input files.
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/errors.hpp"
#include "playback/async_audio_player.hpp"
#include "playback/audio_decoder.hpp"
#include "playback/portaudio_output.hpp"
#include "silent_flac.hpp"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

ns::Bytes read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return ns::Bytes(std::istreambuf_iterator<char>(in), {});
}

// Builds a 16-bit mono PCM WAV in memory. For 0.2 s at 24000 Hz, n is 4800 samples, the data chunk
// is 9600 bytes and the RIFF size field is 9636.
ns::Bytes wav(double seconds, int rate) {
    const auto n = static_cast<std::uint32_t>(seconds * rate);
    ns::Bytes b;
    // Appends the low k bytes of v, least significant first, as WAV requires: put(16, 4) appends
    // 16, 0, 0, 0.
    auto put = [&](std::uint32_t v, int k) {
        for (int i = 0; i < k; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    };
    auto tag = [&](const char* t) {
        for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(t[i]));
    };
    // The 36 is what follows the RIFF size field besides the samples: 4 for WAVE, 24 for the fmt
    // chunk with its header, 8 for the data header.
    tag("RIFF"), put(36 + 2 * n, 4), tag("WAVE"), tag("fmt "), put(16, 4), put(1, 2), put(1, 2), put(rate, 4);
    put(rate * 2, 4), put(2, 2), put(16, 2), tag("data"), put(2 * n, 4);
    // A ramp in steps of 37 that wraps at 16000 (sample 432 is 15984, sample 433 is 21), so the
    // values stay within the positive 16-bit range.
    for (std::uint32_t i = 0; i < n; ++i) put(static_cast<std::uint16_t>((i * 37) % 16000), 2);
    return b;
}

// Takes audio at the pace a device would (optional) and notes the time of every write.
class TimedOutput : public ns::AudioOutput {
public:
    // Set this before playback starts, since write reads it without taking the lock.
    bool paced = false;
    struct Times {
        std::vector<Clock::time_point> writes;
        Clock::time_point finished;
    };
    std::unique_ptr<ns::OutputStream> open(int channels, int rate, std::optional<int>) override {
        std::lock_guard l(m);
        streams.emplace_back();
        // The stream gets an index rather than a pointer to its entry, because a later open can
        // reallocate the vector. The last argument is bytes per second: 24 kHz mono gives 48000.
        return std::make_unique<S>(*this, streams.size() - 1, rate * channels * 2);
    }
    // Returns a copy made under the lock, so the caller can examine it while the playback thread
    // keeps logging.
    std::vector<Times> snapshot() {
        std::lock_guard l(m);
        return streams;
    }
    std::mutex m;
    std::vector<Times> streams;

private:
    struct S : ns::OutputStream {
        TimedOutput& o;
        std::size_t i;
        int bytes_per_second;
        S(TimedOutput& o, std::size_t i, int bps) : o(o), i(i), bytes_per_second(bps) {}
        void write(const std::uint8_t*, std::size_t n) override {
            if (o.paced)
                std::this_thread::sleep_for(
                    std::chrono::microseconds(1'000'000LL * static_cast<long long>(n) / bytes_per_second));
            std::lock_guard l(o.m);
            o.streams[i].writes.push_back(Clock::now());
        }
        void finish(const std::atomic<bool>&) override {
            std::lock_guard l(o.m);
            o.streams[i].finished = Clock::now();
        }
    };
};

// Reports an empty device list, so the figures don't depend on the machine's sound hardware; the
// audio goes to the output handed over beside it.
class NoDevices : public ns::DeviceSource {
    struct Scan : ns::DeviceScan {
        int device_count() override { return 0; }
        ns::DeviceInfo device_info(int) override { return {}; }
        bool test_open(int) override { return false; }
    };

public:
    std::unique_ptr<ns::DeviceScan> scan() override { return std::make_unique<Scan>(); }
};

struct Rig {
    ns::asio::io_context io;
    ns::asio::thread_pool pool{2};
    std::shared_ptr<TimedOutput> output = std::make_shared<TimedOutput>();
    ns::AsyncAudioPlayer player{io.get_executor(), pool, 20,
                                ns::AudioBackend{std::make_shared<NoDevices>(), output}};
    int ended = 0;
    Rig() {
        player.on_playback_ended = [this](const ns::Json&) { ++ended; };
    }
    void run_until(const std::function<bool()>& done) {
        while (!done()) {
            io.restart();
            io.run_for(1ms);
        }
    }
    void run_for(std::chrono::milliseconds d) {
        io.restart();
        io.run_for(d);
    }
    void stop() {
        auto stopping = ns::spawn(io.get_executor(), player.stop());
        run_until([&] { return stopping.done(); });
    }
};

void decode_speed() {
    const fs::path dir = fs::temp_directory_path() / ("nsbench." + std::to_string(getpid()));
    fs::create_directories(dir);
    const std::string d = dir.string();
    const std::string make =
        "sox -n -r 44100 -c 2 -b 16 " + d + "/s.wav synth 10 sine 440 sine 660 gain -3 && " + "sox " + d +
        "/s.wav -e floating-point -b 32 " + d + "/f.wav && flac -s -o " + d + "/s.flac " + d +
        "/s.wav && oggenc -Q -o " + d + "/s.ogg " + d + "/s.wav && lame --quiet -b 128 " + d + "/s.wav " + d +
        "/cbr.mp3 && lame --quiet -V 4 " + d + "/s.wav " + d + "/vbr.mp3";
    if (std::system((make + " >/dev/null 2>&1").c_str()) != 0) {
        std::printf("decode: skipped (sox, flac, oggenc or lame missing)\n");
        fs::remove_all(dir);
        return;
    }
    std::printf("decode speed, 10 s of 44.1 kHz stereo (memcpy of the PCM as baseline):\n");
    for (const char* name : {"s.wav", "f.wav", "s.flac", "s.ogg", "cbr.mp3", "vbr.mp3"}) {
        const auto data = read_file(dir / name);
        const int rounds = 5;
        auto t = Clock::now();
        ns::DecodedAudio out;
        for (int i = 0; i < rounds; ++i) out = ns::decode_audio(data);
        const double per = since(t) / rounds;
        const double audio_seconds = double(out.frames()) / out.sample_rate;
        std::vector<std::uint8_t> copy(out.byte_size());
        t = Clock::now();
        for (int i = 0; i < 20; ++i) {
            std::memcpy(copy.data(), out.samples.data(), copy.size());
            asm volatile("" : : "r"(copy.data()) : "memory");
        }
        const double base = since(t) / 20;
        std::printf("  %-8s %8.2f ms  %7.0fx realtime  %7.0fx memcpy\n", name, per * 1e3, audio_seconds / per,
                    per / base);
    }
    fs::remove_all(dir);
}

void gap_between_entries() {
    Rig r;
    // Both entries are queued before the start, so the second is already waiting when the first
    // ends.
    r.player.add_audio(wav(0.2, 24000), "a");
    r.player.add_audio(wav(0.2, 24000), "b");
    r.player.start();
    r.run_until([&] { return r.ended == 2; });
    const auto s = r.output->snapshot();
    const double gap = std::chrono::duration<double>(s[1].writes.front() - s[0].finished).count();
    std::printf("gap between two entries: %.1f ms (start pulse 100 ms)\n", gap * 1e3);
    r.stop();
}

void cancel_to_last_piece() {
    Rig r;
    r.output->paced = true;
    std::vector<double> lat;
    for (int i = 0; i < 8; ++i) {
        r.player.add_audio(wav(5, 24000), "long");
        r.player.start();
        const auto before = r.output->snapshot().size();
        r.run_until([&] { return r.output->snapshot().size() > before; });
        r.run_for(std::chrono::milliseconds(150 + 37 * i));
        const auto t = Clock::now();
        r.player.cancel_audio(*r.player.current_task_id);
        r.run_until([&] { return r.player.current_task_id == std::nullopt; });
        std::this_thread::sleep_for(100ms);
        const auto s = r.output->snapshot().back();
        lat.push_back(std::chrono::duration<double>(s.writes.back() - t).count());
    }
    std::sort(lat.begin(), lat.end());
    std::printf(
        "cancel to last piece written (24 kHz mono, one piece = 21.3 ms): median %.1f ms, max %.1f ms\n",
        lat[lat.size() / 2] * 1e3, lat.back() * 1e3);
    r.stop();
}

double cpu_seconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

void idle_cpu() {
    Rig r;
    r.player.start();
    const double c0 = cpu_seconds();
    const auto t = Clock::now();
    r.io.restart();
    r.io.run_for(3s);
    // Divides by the measured time, not by 3 s, because run_for returns early if the loop runs out
    // of work.
    const double share = (cpu_seconds() - c0) / since(t);
    std::printf("idle worker CPU: %.3f %% of one core\n", share * 100);
    r.stop();
}

// An hour of 8-channel 192 kHz silence (11 GB of PCM) played whole to an output that takes it
// at once: the player stops at the 300 seconds an entry may play, decoding as it writes.
void entry_memory() {
    Rig r;
    const ns::Bytes bomb = pbtest::silent_flac(21094, 8, 192000);
    pbtest::reset_peak_memory();
    const std::size_t before = pbtest::peak_memory();
    const auto t = Clock::now();
    r.player.add_audio(bomb, "an hour of silence");
    r.player.start();
    r.run_until([&] { return r.ended == 1; });
    const double took = since(t);
    const std::size_t peak = pbtest::peak_memory();
    std::size_t written = 0;
    for (const auto& s : r.output->snapshot()) written += s.writes.size() * 1024;
    std::printf(
        "peak memory of an entry of an hour of 8-channel 192 kHz silence (%.2f MB of FLAC, 11 GB of PCM): "
        "+%.1f MB (the stand-in output's log of its writes included) while %.0f MB (300 s) of it were "
        "decoded and written in %.1f s\n",
        double(bomb.size()) / 1e6, double(peak > before ? peak - before : 0) / (1024.0 * 1024.0),
        double(written) / 1e6, took);
    r.stop();
}

// kB of a /proc/self/status line ("VmRSS:", "RssAnon:").
double status_mb(const std::string& key) {
    std::ifstream in("/proc/self/status");
    std::string k;
    std::size_t kb = 0;
    while (in >> k) {
        if (k == key) {
            in >> kb;
            break;
        }
    }
    return double(kb) / 1024.0;
}

// Resident memory, and the heap's bytes in use: a leak shows in the heap at once, in the resident
// figure only once the heap's free pages are used up.
struct Rss {
    double total = status_mb("VmRSS:"), anon = status_mb("RssAnon:");
    double heap = [] {
        const struct mallinfo2 mi = mallinfo2();
        return double(mi.uordblks + mi.hblkhd) / (1024.0 * 1024.0);
    }();
};

// The real PortAudio output, noting when each stream was asked for and when it got its first write.
class FirstWriteOutput : public ns::AudioOutput {
public:
    std::mutex m;
    std::vector<double> open_to_first_write;

    std::unique_ptr<ns::OutputStream> open(int channels, int rate, std::optional<int> device) override {
        const auto t = Clock::now();
        return std::make_unique<S>(*this, real_.open(channels, rate, device), t);
    }

private:
    struct S : ns::OutputStream {
        FirstWriteOutput& o;
        std::unique_ptr<ns::OutputStream> inner;
        Clock::time_point opened;
        bool first = true;
        S(FirstWriteOutput& o, std::unique_ptr<ns::OutputStream> inner, Clock::time_point t)
            : o(o), inner(std::move(inner)), opened(t) {}
        void write(const std::uint8_t* data, std::size_t n) override {
            if (first) {
                first = false;
                std::lock_guard l(o.m);
                o.open_to_first_write.push_back(since(opened));
            }
            inner->write(data, n);
        }
        // The file sink never reports its buffer drained, so the wait for it would always run to its
        // bound (~360 ms at 8 kHz) with nothing to hear: stop at once instead.
        void finish(const std::atomic<bool>&) override {
            const std::atomic<bool> now{true};
            inner->finish(now);
        }
    };
    ns::PortAudioOutput real_;
};

void print_growth(const char* what, int n, const Rss& first, const Rss& warm, const Rss& end,
                  double seconds) {
    const double past = std::max(n - 100, 1);
    std::printf(
        "  %d %s, %.2f ms each: RSS %.1f MB after the first, %.1f MB after 100, %.1f MB after all "
        "(%+.2f KB each past the 100th; anonymous %.1f, %.1f, %.1f MB); heap in use %.2f, %.2f, %.2f MB "
        "(%+.2f KB each)\n",
        n, what, seconds * 1e3 / n, first.total, warm.total, end.total,
        (end.total - warm.total) * 1024.0 / past, first.anon, warm.anon, end.anon, first.heap, warm.heap,
        end.heap, (end.heap - warm.heap) * 1024.0 / past);
}

// The system's ALSA configuration (its plugin modules included) with a file sink as the default
// device, as a user's .asoundrc would give it; no sound server is reachable.
void portaudio_churn(int n) {
    const fs::path dir = fs::temp_directory_path() / ("nschurn." + std::to_string(getpid()));
    fs::create_directories(dir / "home");
    std::ofstream(dir / "home" / ".asoundrc")
        << "pcm.null { type null }\npcm.!default { type file; slave.pcm \"null\"; file \""
        << (dir / "out.raw").string() << "\"; format \"raw\" }\n";
    setenv("HOME", (dir / "home").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
    unsetenv("PULSE_SERVER");
    unsetenv("ALSA_CONFIG_PATH");
    std::printf(
        "PortAudio initialised and terminated for every scan and every entry (ALSA file sink, system "
        "configuration):\n");
    std::fflush(stdout);
    {
        ns::asio::io_context io;
        ns::asio::thread_pool pool{2};
        const Rss first;  // before the player's construction, which scans once
        auto output = std::make_shared<FirstWriteOutput>();
        ns::AsyncAudioPlayer player{io.get_executor(), pool, 20,
                                    ns::AudioBackend{std::make_shared<ns::PortAudioDeviceSource>(), output},
                                    ns::PlayerPeriods{1ms, 300s}};
        const Rss first_scan;
        Rss warm;
        auto t = Clock::now();
        std::size_t listed = 0;
        for (int i = 0; i < n; ++i) {
            listed = player.list_audio_devices().size();
            if (i == 99) warm = Rss{};
        }
        print_growth("scans (listDevices)", n, first_scan, warm, Rss{}, since(t));
        std::printf("    (%zu devices listed; RSS %.1f MB before the player's first scan)\n", listed,
                    first.total);
        std::fflush(stdout);

        int ended = 0;
        player.on_playback_ended = [&](const ns::Json&) { ++ended; };
        player.start();
        const ns::Bytes entry = wav(0.02, 8000);
        int added = 0;
        Rss first_entry, warm_entry;
        bool got_first = false, got_warm = false;
        t = Clock::now();
        while (ended < n) {
            while (added < n && player.get_queue_count() < 4) player.add_audio(entry, "short"), ++added;
            io.restart();
            io.run_for(1ms);
            if (!got_first && ended >= 1) first_entry = Rss{}, got_first = true;
            if (!got_warm && ended >= 100) warm_entry = Rss{}, got_warm = true;
        }
        const double took = since(t);
        print_growth("entries of 20 ms", n, first_entry, warm_entry, Rss{}, took);
        std::vector<double> times;
        {
            std::lock_guard l(output->m);
            times = output->open_to_first_write;
        }
        const double first_time = times.empty() ? 0 : times.front();
        std::sort(times.begin(), times.end());
        if (!times.empty())
            std::printf(
                "  entry's stream open to its first write: median %.1f ms, 90th percentile %.1f ms, first "
                "%.1f ms\n",
                times[times.size() / 2] * 1e3, times[times.size() * 9 / 10] * 1e3, first_time * 1e3);
        auto stopping = ns::spawn(io.get_executor(), player.stop());
        while (!stopping.done()) {
            io.restart();
            io.run_for(1ms);
        }
        pool.join();
    }
    fs::remove_all(dir);
}

}  // namespace

int main(int argc, char** argv) {
    int churn = 10'000;
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], "--churn") == 0) churn = std::max(std::atoi(argv[i + 1]), 1);
    portaudio_churn(churn);  // first: on a fresh heap, the resident figure shows a leak at once
    decode_speed();
    gap_between_entries();
    cancel_to_last_piece();
    idle_cpu();
    entry_memory();
}
