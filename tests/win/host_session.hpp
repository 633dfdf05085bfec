#pragma once
// One session of a host with native_service.exe over a real named pipe (requests, their replies,
// the notifications, each with the time it arrived), and what the Windows programs that listen
// to a PulseAudio null sink need: WAV tones, the sink's name, and the recording of the sink's
// monitor read through Wine's drive Z:.
#include <windows.h>

#include <cmath>
#include <cstring>

#include "core/encoding.hpp"
#include "host_pipe.hpp"
#include "link/frame_encoder.hpp"
#include "link/rpc_message.hpp"

namespace ns::wintest {

using Clock = std::chrono::steady_clock;

inline std::string unique_name(const char* what) {
    return "\\\\.\\pipe\\ns-host-session-" + std::to_string(GetCurrentProcessId()) + "-" + what;
}

// A WAV of 16-bit mono: a sine of `hz` at `amplitude` (0 gives silence).
inline Bytes wav(double seconds, std::uint32_t rate, double hz, double amplitude) {
    const auto samples = static_cast<std::uint32_t>(seconds * rate);
    const std::uint32_t data_size = samples * 2;
    Bytes w;
    auto put = [&](std::uint32_t v, int n) {
        for (int i = 0; i < n; ++i) w.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    };
    // Byte by byte: a range insert here makes g++ 12 at -O2 warn falsely (-Wstringop-overflow).
    auto tag = [&](const char* s) {
        for (int i = 0; i < 4; ++i) w.push_back(static_cast<std::uint8_t>(s[i]));
    };
    tag("RIFF");
    put(36 + data_size, 4);
    tag("WAVE");
    tag("fmt ");
    put(16, 4);
    put(1, 2);  // PCM
    put(1, 2);  // mono
    put(rate, 4);
    put(rate * 2, 4);  // bytes per second
    put(2, 2);
    put(16, 2);
    tag("data");
    put(data_size, 4);
    for (std::uint32_t i = 0; i < samples; ++i) {
        const double v = amplitude * 32767.0 * std::sin(2 * 3.14159265358979 * hz * i / rate);
        put(static_cast<std::uint16_t>(static_cast<std::int16_t>(std::lround(v))), 2);
    }
    return w;
}

inline std::string wav_data_url(const Bytes& audio) {
    return "data:audio/wav;base64," + base64_encode(audio);
}

// The name under which Wine lists the null sink of tests/win/with-sink: only its PulseAudio driver
// reaches the sink, which Wine prefers when a PulseAudio server answers (PULSE_SERVER). Wine's
// choice is not forced in the prefix's registry: without a server, as in the other tests, the
// forced driver would leave PortAudio no host API.
inline constexpr const char* kSinkDeviceName = "Null Output";

// The null sink's monitor as recorded by tests/win/with-sink (48 kHz, mono, 16-bit, raw), read
// while it grows. Positions count samples from the start of the recording.
class Recording {
public:
    static constexpr double kRate = 48000;

    explicit Recording(const std::string& unix_path) {
        h_ = CreateFileW(wide("Z:" + unix_path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                         nullptr, OPEN_EXISTING, 0, nullptr);
    }
    ~Recording() {
        if (h_ != INVALID_HANDLE_VALUE) CloseHandle(h_);
    }
    Recording(const Recording&) = delete;
    Recording& operator=(const Recording&) = delete;
    bool ok() const { return h_ != INVALID_HANDLE_VALUE; }

    // How much the recorder has delivered so far.
    std::size_t position() const {
        LARGE_INTEGER size{};
        if (!GetFileSizeEx(h_, &size)) return 0;
        return static_cast<std::size_t>(size.QuadPart / 2);
    }
    // The samples from `from` to what has been delivered.
    std::vector<std::int16_t> samples(std::size_t from) const {
        std::vector<std::int16_t> out;
        LARGE_INTEGER at{};
        at.QuadPart = static_cast<LONGLONG>(from) * 2;
        if (!SetFilePointerEx(h_, at, nullptr, FILE_BEGIN)) return out;
        std::int16_t buf[8192];
        DWORD got = 0;
        while (ReadFile(h_, buf, sizeof buf, &got, nullptr) && got > 0)
            out.insert(out.end(), buf, buf + got / 2);
        return out;
    }

private:
    HANDLE h_ = INVALID_HANDLE_VALUE;
};

// The host's side of one session with the service: requests, their replies, the notifications.
class HostSession {
public:
    struct Notification {
        Json data;
        Clock::time_point at;
    };

    HostSession(const std::string& exe, const char* what)
        : name_(unique_name(what)), pipe_(name_), svc_(exe, name_) {
        connected_ = pipe_.accept(60s);
        if (!connected_) return;
        auto u = read_unit(pipe_);
        greeted_ = u && !u->protocol;
    }
    bool ready() const { return connected_ && greeted_; }
    Service& service() { return svc_; }

    // Sends a request; its ID, or nothing when the pipe refused it.
    std::optional<UuidBytes> send(const std::string& method, const Json& params) {
        const UuidBytes id = uuid4();
        Json req = Json::object();
        req["method"] = method;
        req["params"] = params;
        if (!pipe_.write_all(
                FrameEncoder::frame(encode_message(RpcTypes::REQUEST, RpcContentTypes::JSON, id, req))))
            return std::nullopt;
        return id;
    }
    // The reply to a request sent, or nothing within the limit.
    std::optional<Content> reply(const UuidBytes& id, ms limit = 60s) {
        const auto until = Clock::now() + limit;
        while (Clock::now() < until) {
            auto m = next(until);
            if (!m) return std::nullopt;
            if (m->type == RpcTypes::RESPONSE && m->id == id) return std::move(m->content);
        }
        return std::nullopt;
    }
    // The reply's content, or nothing within the limit.
    std::optional<Content> call(const std::string& method, const Json& params, ms limit = 60s) {
        const auto id = send(method, params);
        if (!id) return std::nullopt;
        return reply(*id, limit);
    }
    // The reply as JSON text ("(no reply)" or "(not JSON)" otherwise).
    std::string call_json(const std::string& method, const Json& params, ms limit = 60s) {
        auto c = call(method, params, limit);
        if (!c) return "(no reply)";
        const Json* j = std::get_if<Json>(&*c);
        return j ? j->dump() : "(not JSON)";
    }
    Json call_value(const std::string& method, const Json& params, ms limit = 60s) {
        auto c = call(method, params, limit);
        const Json* j = c ? std::get_if<Json>(&*c) : nullptr;
        return j ? *j : Json("(no JSON reply)");
    }

    bool send_audio_event(const Bytes& audio) {
        return pipe_.write_all(
            FrameEncoder::frame(encode_message(RpcTypes::EVENT, RpcContentTypes::BINARY, uuid4(), audio)));
    }

    // Waits for the notification `event` (those seen before count, oldest first) and takes it.
    std::optional<Notification> notice(const std::string& event, ms limit = 30s) {
        const auto until = Clock::now() + limit;
        for (;;) {
            for (auto it = seen_.begin(); it != seen_.end(); ++it) {
                if (it->first.value("event", "") == event) {
                    Notification n{it->first["data"], it->second};
                    seen_.erase(it);
                    return n;
                }
            }
            if (!next(until)) return std::nullopt;
        }
    }
    // The notification's data only.
    std::optional<Json> notification(const std::string& event, ms limit = 30s) {
        auto n = notice(event, limit);
        if (!n) return std::nullopt;
        return std::move(n->data);
    }
    // Forgets the notifications received so far.
    void forget_notifications() { seen_.clear(); }

    void close() { pipe_.close(); }

private:
    // The next message; notifications are kept for notice().
    std::optional<RpcMessage> next(Clock::time_point until) {
        for (;;) {
            const auto left = std::chrono::duration_cast<ms>(until - Clock::now());
            if (left <= 0ms) return std::nullopt;
            auto u = read_unit(pipe_, left);
            if (!u) return std::nullopt;
            if (u->protocol) continue;
            auto m = decode_message(u->payload);
            if (!m) continue;
            if (m->type == RpcTypes::EVENT) {
                if (const Json* j = std::get_if<Json>(&m->content)) seen_.emplace_back(*j, Clock::now());
            }
            return m;
        }
    }

    std::string name_;
    HostPipe pipe_;
    Service svc_;
    bool connected_ = false;
    bool greeted_ = false;
    std::vector<std::pair<Json, Clock::time_point>> seen_;
};

}  // namespace ns::wintest
