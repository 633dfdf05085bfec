#pragma once
// Helpers shared by the playback tests: fakes of the audio backend, in-memory WAV files, files made
// by the real encoders, and a way to run the event loop until something has happened.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/bytes.hpp"
#include "core/errors.hpp"
#include "playback/audio_backend.hpp"
#include "silent_flac.hpp"
#include "support/temp_dir.hpp"

namespace pbtest {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Appends the low n bytes of v, lowest first: 8000 (0x1F40) with n = 2 becomes 40 1F. Higher bytes
// are dropped, and n must not exceed 4, the width of v.
inline void put_le(ns::Bytes& b, std::uint32_t v, int n) {
    for (int i = 0; i < n; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// Builds the 44-byte header alone. Nothing is validated and data_bytes is only declared, so a test
// can ask for zero channels or announce data that does not follow. Format tag 1 is integer PCM, 3
// is float.
inline ns::Bytes wav_header(int format_tag, int channels, int rate, int bits, std::uint32_t data_bytes) {
    ns::Bytes b;
    auto tag = [&](const char* t) {
        for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(t[i]));
    };
    tag("RIFF");
    // The RIFF size leaves out its own first 8 bytes: 44 - 8 = 36, plus the data.
    put_le(b, 36 + data_bytes, 4);
    tag("WAVE");
    tag("fmt ");
    put_le(b, 16, 4);
    put_le(b, format_tag, 2);
    put_le(b, channels, 2);
    put_le(b, rate, 4);
    // Bytes per second, then bytes per frame: mono 16-bit at 8000 Hz gives 16000 and 2.
    put_le(b, rate * channels * bits / 8, 4);
    put_le(b, channels * bits / 8, 2);
    put_le(b, bits, 2);
    tag("data");
    put_le(b, data_bytes, 4);
    return b;
}

// Samples are expected interleaved by channel. Negative values keep their two's complement bits:
// -2 is stored as FE FF.
inline ns::Bytes make_wav(const std::vector<std::int16_t>& samples, int channels, int rate) {
    ns::Bytes b = wav_header(1, channels, rate, 16, static_cast<std::uint32_t>(samples.size() * 2));
    for (auto s : samples) put_le(b, static_cast<std::uint16_t>(s), 2);
    return b;
}

inline ns::Bytes make_float_wav(const std::vector<float>& samples, int channels, int rate) {
    ns::Bytes b = wav_header(3, channels, rate, 32, static_cast<std::uint32_t>(samples.size() * 4));
    for (float f : samples) {
        std::uint32_t u;
        // Copies the bit pattern, where a cast would convert the number: 1.5f is 0x3FC00000 and is
        // stored as 00 00 C0 3F.
        std::memcpy(&u, &f, 4);
        put_le(b, u, 4);
    }
    return b;
}

// A recognisable ramp so that misplaced bytes show.
inline std::vector<std::int16_t> ramp(std::size_t n, int step = 7) {
    std::vector<std::int16_t> v(n);
    for (std::size_t i = 0; i < n; ++i)
        v[i] = static_cast<std::int16_t>((static_cast<int>(i) * step) % 20000 - 10000);
    return v;
}

// Keeps the host's byte order, whereas put_le() fixes little-endian.
inline ns::Bytes as_bytes(const std::vector<std::int16_t>& s) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
    return ns::Bytes(p, p + s.size() * 2);
}

// A file that cannot be opened gives empty bytes, not an error.
inline ns::Bytes read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return ns::Bytes(std::istreambuf_iterator<char>(in), {});
}

inline void write_file(const fs::path& p, const std::string& text) {
    // The temporary stream closes at the end of the statement, so the text is written out before
    // the caller goes on, for instance to start a program that reads it.
    std::ofstream(p, std::ios::binary) << text;
}

using TempDir = ns::testing::TempDir;

// Runs a shell command for making fixtures; fails the test when it does not succeed.
inline void sh(const std::string& cmd) {
    const int rc = std::system((cmd + " >/dev/null 2>&1").c_str());
    ASSERT_EQ(rc, 0) << cmd;
}

// --- fakes of the audio backend ---

struct FakeDevice {
    std::string name;
    int host_api = 0;
    // Json rather than int, so a test can also supply a value that is not a number.
    ns::Json max_output_channels = 2;
    bool refuses_open = false;
};

class FakeDevices : public ns::DeviceSource {
public:
    std::vector<FakeDevice> devices;
    bool fail_init = false;
    // The default -1 matches no index, as devices count from 0.
    int fail_info_at = -1;  // device_info throws at this index
    // Scans refused through fail_init are not counted.
    int scans = 0;

    std::unique_ptr<ns::DeviceScan> scan() override {
        if (fail_init) throw ns::Error("Unanticipated host error");
        ++scans;
        return std::make_unique<Scan>(*this);
    }

private:
    struct Scan : ns::DeviceScan {
        FakeDevices& d;
        explicit Scan(FakeDevices& d) : d(d) {}
        int device_count() override { return static_cast<int>(d.devices.size()); }
        ns::DeviceInfo device_info(int i) override {
            if (i == d.fail_info_at) throw ns::Error("Invalid device");
            // An index outside the list throws std::out_of_range here, not ns::Error.
            const auto& f = d.devices.at(static_cast<std::size_t>(i));
            return {i, f.name, f.host_api, f.max_output_channels};
        }
        bool test_open(int i) override {
            // The range checks come first, so a bad index returns false instead of reaching the
            // vector.
            return i >= 0 && i < device_count() && !d.devices[static_cast<std::size_t>(i)].refuses_open;
        }
    };
};

// Records every stream and write; optionally paces writes like a real device would.
class FakeOutput : public ns::AudioOutput {
public:
    struct Stream {
        int channels = 0, rate = 0;
        std::optional<int> device;
        ns::Bytes data;
        std::vector<Clock::time_point> write_times;
        bool finished = false, closed = false;
        int finishes = 0, restarts = 0;
        // With a device buffer: frames the device has played (it plays at its rate while started).
        double played_frames = 0;
        Clock::time_point last{};
        bool running = true;
        std::size_t frames() const { return channels > 0 ? data.size() / (2 * channels) : 0; }
        double held() const { return static_cast<double>(frames()) - played_frames; }
    };

    std::atomic<bool> fail_open{false};
    std::atomic<bool> paced{false};        // each write takes as long as its audio lasts
    std::atomic<bool> hold{false};         // writes wait (after being recorded) while this is set
    std::atomic<bool> hold_finish{false};  // finish() waits while this is set (and not stopped)
    // A device that plays in real time from a buffer of this many ms: a write waits while the
    // buffer is full, held_frames() tells what it holds, finish() waits for it to play out. 0: none.
    std::atomic<int> device_ms{0};

    // Milliseconds the device of stream i has played.
    double played_ms(std::size_t i) {
        std::lock_guard l(m_);
        auto& s = streams_.at(i);
        advance(s);
        return 1000.0 * s.played_frames / s.rate;
    }

    std::unique_ptr<ns::OutputStream> open(int channels, int rate, std::optional<int> device) override {
        if (fail_open) throw ns::Error("Invalid number of channels");
        std::lock_guard l(m_);
        streams_.push_back(Stream{});
        streams_.back().channels = channels;
        streams_.back().rate = rate;
        streams_.back().device = device;
        streams_.back().last = Clock::now();
        return std::make_unique<Writer>(*this, streams_.size() - 1);
    }

    // Returns a copy taken under the lock, so a test can examine it while writing continues.
    std::vector<Stream> streams() const {
        std::lock_guard l(m_);
        return streams_;
    }
    std::size_t writes() const {
        std::lock_guard l(m_);
        std::size_t n = 0;
        for (auto& s : streams_) n += s.write_times.size();
        return n;
    }
    std::size_t writes_since(Clock::time_point t) const {
        std::lock_guard l(m_);
        std::size_t n = 0;
        for (auto& s : streams_)
            for (auto w : s.write_times) n += w >= t;
        return n;
    }
    // Also true when no stream has been opened.
    bool all_closed() const {
        std::lock_guard l(m_);
        for (auto& s : streams_)
            if (!s.closed) return false;
        return true;
    }

private:
    struct Writer : ns::OutputStream {
        FakeOutput& o;
        std::size_t i;
        Writer(FakeOutput& o, std::size_t i) : o(o), i(i) {}
        ~Writer() override {
            std::lock_guard l(o.m_);
            o.streams_[i].closed = true;
        }
        void write(const std::uint8_t* data, std::size_t size) override {
            int bytes_per_second;
            {
                std::lock_guard l(o.m_);
                auto& s = o.streams_[i];
                s.write_times.push_back(Clock::now());
                s.data.insert(s.data.end(), data, data + size);
                bytes_per_second = s.rate * s.channels * 2;
            }
            if (o.paced)
                std::this_thread::sleep_for(
                    std::chrono::microseconds(1'000'000LL * static_cast<long long>(size) / bytes_per_second));
            while (o.hold) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            if (o.device_ms > 0)
                while (held_ms() > o.device_ms) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        void finish(const std::atomic<bool>& stop) override {
            {
                // As PortAudio: a stopped stream cannot be stopped again.
                std::lock_guard l(o.m_);
                if (!o.streams_[i].running) throw ns::Error("Stream is stopped");
            }
            while (o.hold_finish && !stop) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            while (o.device_ms > 0 && held_ms() > 0 && !stop)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            std::lock_guard l(o.m_);
            auto& s = o.streams_[i];
            o.advance(s);
            s.finished = true;
            s.running = false;
            ++s.finishes;
        }
        void restart() override {
            std::lock_guard l(o.m_);
            auto& s = o.streams_[i];
            s.running = true;
            s.last = Clock::now();
            ++s.restarts;
        }
        std::size_t held_frames() override {
            if (o.device_ms == 0) return 0;
            std::lock_guard l(o.m_);
            auto& s = o.streams_[i];
            o.advance(s);
            return static_cast<std::size_t>(std::ceil(s.held()));
        }
        double held_ms() {
            std::lock_guard l(o.m_);
            auto& s = o.streams_[i];
            o.advance(s);
            return 1000.0 * s.held() / s.rate;
        }
    };

    // The device plays on while its stream runs; out of audio, it plays nothing (and loses no time).
    static void advance(Stream& s) {
        const auto now = Clock::now();
        if (s.running && s.rate > 0)
            s.played_frames = std::min<double>(
                static_cast<double>(s.frames()),
                s.played_frames + std::chrono::duration<double>(now - s.last).count() * s.rate);
        s.last = now;
    }

    mutable std::mutex m_;
    std::vector<Stream> streams_;
};

}  // namespace pbtest
