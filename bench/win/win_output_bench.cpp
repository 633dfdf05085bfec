// Output latency of the Windows build under Wine, heard on a PulseAudio null sink (through Wine's
// PulseAudio driver, which the sink's devices show; tests/win/with-sink records the sink's monitor): how long sound goes on after
// `cancel`, after `clearQueue`, after the host closes the link and, where the build has it, after
// `pause`; and the silence between two entries queued back to back. For the default output (no
// device chosen) and for the sink's device of each host API chosen by its ID.
//
// The time of a command is placed in the recording by what the recorder had delivered when the
// command was sent, so every stop figure includes the recorder's own delay (printed: about one of
// its periods).
//
// Usage: tests/win/with-sink WINE_PREFIX win_output_bench.exe native_service.exe [runs]
#include <algorithm>
#include <cstdio>
#include <functional>

#include "core/encoding.hpp"
#include "host_session.hpp"

using namespace ns;
using namespace ns::wintest;

namespace {

constexpr int kLoud = 300;  // the noise floor of the recording, with margin
constexpr double kRate = Recording::kRate;

struct Output {
    std::string label;
    std::optional<std::string> device_id;  // nothing: the default output
};

// The stable ID the service gives a device (first 16 hex digits of SHA-1 of "{host API}-{name}").
std::string device_id(int host_api, const std::string& name) {
    return sha1_hex(std::to_string(host_api) + "-" + name).substr(0, 16);
}

std::ptrdiff_t last_loud(const std::vector<std::int16_t>& s) {
    for (std::size_t i = s.size(); i-- > 0;)
        if (std::abs(s[i]) > kLoud) return static_cast<std::ptrdiff_t>(i);
    return -1;
}

// Waits until the recording holds sound after `from`.
bool wait_for_sound(const Recording& rec, std::size_t from, ms limit) {
    const auto until = Clock::now() + limit;
    while (Clock::now() < until) {
        if (last_loud(rec.samples(from)) >= 0) return true;
        Sleep(5);
    }
    return false;
}

// Sounding spans after `from` that are separated by at least 5 ms of silence: [first, last].
std::vector<std::pair<std::size_t, std::size_t>> spans(const std::vector<std::int16_t>& s) {
    const std::size_t min_silence = static_cast<std::size_t>(0.005 * kRate);
    std::vector<std::pair<std::size_t, std::size_t>> out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (std::abs(s[i]) <= kLoud) continue;
        if (!out.empty() && i - out.back().second < min_silence)
            out.back().second = i;
        else
            out.emplace_back(i, i);
    }
    return out;
}

Bytes tone(double seconds) { return wav(seconds, 24000, 440, 0.5); }

// The session of one run, with the device chosen.
struct Session {
    HostSession host;
    bool ok = false;
    Session(const std::string& exe, const Output& out) : host(exe, "bench") {
        ok = host.ready();
        if (ok && out.device_id) ok = host.call_json("setDevice", Json::array({*out.device_id})) == "true";
    }
};

// Plays a 3 s tone, waits until it is heard, does `act` (given the entry's task ID) and gives how long sound went on after it
// (seconds), or nothing when the tone was not heard or did not stop. `ends` says what `act` ends
// with: the entry's playback_ended, or the service.
enum class Ends { entry, service, nothing };
std::optional<double> sound_after(Session& s, const Recording& rec,
                                  const std::function<bool(const Json&)>& act, Ends ends) {
    const std::size_t start = rec.position();
    s.host.forget_notifications();
    const Json id = s.host.call_value("playBase64", Json::array({wav_data_url(tone(3.0)), "tone"}));
    if (!id.is_number_integer() || !s.host.notice("playback_start", 30s)) return std::nullopt;
    if (!wait_for_sound(rec, start, 5s)) return std::nullopt;
    Sleep(300);
    const std::size_t at = rec.position();
    if (!act(id)) return std::nullopt;
    if (ends == Ends::entry && !s.host.notice("playback_ended", 10s)) return std::nullopt;
    if (ends == Ends::service && !s.host.service().wait_exit(30s)) return std::nullopt;
    Sleep(ends == Ends::nothing ? 1000 : 600);  // past the recorder's delay
    const auto after = rec.samples(at);
    const std::ptrdiff_t last = last_loud(after);
    // Still sounding at the end: it never stopped.
    if (after.empty() ||
        last + static_cast<std::ptrdiff_t>(0.2 * kRate) >= static_cast<std::ptrdiff_t>(after.size()))
        return std::nullopt;
    return (last + 1) / kRate;
}

// Two 0.5 s tones queued at once: the silence between them (seconds).
std::optional<double> gap(Session& s, const Recording& rec) {
    const std::size_t start = rec.position();
    s.host.forget_notifications();
    const auto a = s.host.send("playBase64", Json::array({wav_data_url(tone(0.5)), "first"}));
    const auto b = s.host.send("playBase64", Json::array({wav_data_url(tone(0.5)), "second"}));
    if (!a || !b || !s.host.reply(*a) || !s.host.reply(*b)) return std::nullopt;
    if (!s.host.notice("playback_ended", 30s) || !s.host.notice("playback_ended", 30s)) return std::nullopt;
    Sleep(600);
    const auto heard = spans(rec.samples(start));
    if (heard.size() != 2) return std::nullopt;
    return (heard[1].first - heard[0].second - 1) / kRate;
}

// How often the recorder delivers (ms): its delay is about one such period.
double recorder_period_ms(const Recording& rec) {
    std::size_t last = rec.position(), changes = 0;
    const auto start = Clock::now();
    while (Clock::now() - start < 500ms) {
        const std::size_t p = rec.position();
        if (p != last) ++changes;
        last = p;
        Sleep(1);
    }
    return changes ? 500.0 / double(changes) : 0.0;
}

std::string figure(std::vector<double> v, std::size_t runs) {
    if (v.empty()) return "no figure";
    std::sort(v.begin(), v.end());
    char buf[96];
    std::snprintf(buf, sizeof buf, "%.0f ms (%.0f-%.0f)", v[v.size() / 2] * 1e3, v.front() * 1e3,
                  v.back() * 1e3);
    std::string out = buf;
    if (v.size() < runs)
        out += ", " + std::to_string(runs - v.size()) + " of " + std::to_string(runs) + " failed";
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::printf("usage: win_output_bench native_service.exe [runs]\n");
        return 2;
    }
    const std::string exe = argv[1];
    const std::size_t runs = argc > 2 ? std::stoul(argv[2]) : 5;
    const char* path = std::getenv("NS_TEST_RECORDING");
    if (!path || !*path) {
        std::printf("NS_TEST_RECORDING is not set: run through tests/win/with-sink\n");
        return 1;
    }
    SetEnvironmentVariableW(L"ENABLED_CUSTOM_TTS", L"false");
    const Recording rec(path);
    if (!rec.ok()) {
        std::printf("cannot open the recording %s\n", path);
        return 1;
    }

    std::vector<Output> outputs{{"default output (no device chosen)", std::nullopt}};
    {
        HostSession host(exe, "devices");
        const Json devices = host.call_value("listDevices", Json::array());
        std::printf("devices:");
        for (const auto& d : devices.is_array() ? devices : Json::array())
            std::printf(" [%s] %s", d.value("device_id", "").c_str(), d.value("name", "").c_str());
        std::printf("\n");
        const std::pair<int, const char*> apis[] = {{0, "MME"}, {1, "WASAPI"}};
        for (const auto& [index, api] : apis) {
            const std::string id = device_id(index, kSinkDeviceName);
            if (host.call_json("validDevice", Json::array({id})) == "true")
                outputs.push_back({std::string(api) + " '" + kSinkDeviceName + "' chosen by ID", id});
        }
        if (outputs.size() == 1) {
            std::printf("the null sink is not listed: Wine does not play through its PulseAudio driver\n");
            return 1;
        }
        host.close();
        host.service().wait_exit(30s);
    }
    std::printf("recorder delivers every %.1f ms; %zu runs each, median (min-max)\n", recorder_period_ms(rec),
                runs);

    bool any = false;
    for (const Output& out : outputs) {
        std::vector<double> cancels, clears, link_ends, gaps, pauses;
        bool has_pause = true;
        for (std::size_t run = 0; run < runs; ++run) {
            Session s(exe, out);
            if (!s.ok) continue;
            if (auto g = gap(s, rec)) gaps.push_back(*g);
            if (auto t = sound_after(
                    s, rec,
                    [&](const Json& id) { return s.host.send("cancel", Json::array({id})).has_value(); },
                    Ends::entry))
                cancels.push_back(*t);
            if (auto t = sound_after(
                    s, rec, [&](const Json&) { return s.host.send("clearQueue", Json::array()).has_value(); },
                    Ends::entry))
                clears.push_back(*t);
            if (has_pause) {
                // pause, where the build has it: silence once paused, then the entry cleared.
                std::optional<UuidBytes> sent;
                const auto t = sound_after(
                    s, rec,
                    [&](const Json&) { return (sent = s.host.send("pause", Json::array())).has_value(); },
                    Ends::nothing);
                const auto answer = sent ? s.host.reply(*sent, 10s) : std::nullopt;
                const Json* j = answer ? std::get_if<Json>(&*answer) : nullptr;
                if (j && j->is_object() && j->value("error", "").rfind("Method not found", 0) == 0)
                    has_pause = false;
                else if (t && j && *j == Json(true))
                    pauses.push_back(*t);
                s.host.call_value("clearQueue", Json::array());
                s.host.notice("playback_ended", 10s);
            }
            if (auto t = sound_after(
                    s, rec,
                    [&](const Json&) {
                        s.host.close();
                        return true;
                    },
                    Ends::service))
                link_ends.push_back(*t);
        }
        any = any || !cancels.empty();
        std::printf("%s:\n", out.label.c_str());
        std::printf("  sound after cancel:              %s\n", figure(cancels, runs).c_str());
        std::printf("  sound after clearQueue:          %s\n", figure(clears, runs).c_str());
        std::printf("  sound after the link's end:      %s\n", figure(link_ends, runs).c_str());
        std::printf("  sound after pause:               %s\n",
                    has_pause ? figure(pauses, runs).c_str() : "(no pause in this build)");
        std::printf("  silence between two entries:     %s\n", figure(gaps, runs).c_str());
        std::fflush(stdout);
    }
    return any ? 0 : 1;
}
