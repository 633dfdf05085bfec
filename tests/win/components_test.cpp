// native_service.exe under Wine with its components: playback (the queue, devices, host audio
// and the notifications of an entry that plays or fails; a tone heard on a PulseAudio null sink
// through Wine's audio driver, on the device chosen), speech through the offline speech
// server (synthesis, the cache in the temporary folder, voices) and the back-end session against
// the reference back-end over TLS (connect, status, chat, key derivation, events, a bundle that
// cannot be loaded falling back to the Windows ROOT store, which does not trust the back-end).
//
// Usage: win_components_tests PATH-TO-native_service.exe, with NS_TEST_SPEECH_URL (the speech
// server's base URL), NS_TEST_BACKEND (its host:port), NS_TEST_BACKEND_CA (its CA, PEM) and
// NS_TEST_TOKEN and NS_TEST_RECORDING set by tests/win/with-servers.
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "check.hpp"
#include "host_session.hpp"

namespace {

using namespace std::chrono_literals;
using namespace ns;
using namespace ns::wintest;

// Null from getenv becomes an empty string, because building a std::string from null is undefined.
// A variable that is unset and one that is set to nothing therefore look the same to main, which
// tests with empty().
std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

// Changes the Win32 environment of this process, not the copy getenv reads, so env() does not see
// these values. A Windows process gets its environment when it is created, so a group must set its
// variables before it constructs the HostSession that needs them.
void set_env(const std::string& name, const std::string& value) {
    SetEnvironmentVariableW(wide(name).c_str(), wide(value).c_str());
}

// Matches a whole line exactly; a line that only contains the text does not count.
bool has_line(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// Arguments are seconds, sample rate, frequency and level, so this is 0.2 s of silence at 8 kHz:
// enough for an entry to start and end, with nothing to hear.
Bytes silent_wav() { return wav(0.2, 8000, 0, 0); }

// What a recording of the null sink's monitor (48 kHz, mono, 16-bit) holds, in 10 ms blocks: how
// long it sounded (blocks whose RMS passes a tenth of full scale) and the RMS over those blocks.
// Gaps (a late writer on a loaded machine) do not count; a tone played twice does.
struct Heard {
    // Counted in whole 10 ms blocks, so it moves in steps of 0.01. Both fields stay 0 when no
    // block is loud enough.
    double seconds = 0;
    double rms = 0;  // of full scale
};

// Reads the samples recorded since position `from`, keeps the blocks loud enough to be a tone and
// derives length and level from those alone. The caller takes `from` before it starts a sound,
// which keeps earlier sounds out.
Heard listen(const Recording& recording, std::size_t from) {
    Heard h;
    const std::vector<std::int16_t> pcm = recording.samples(from);
    constexpr std::size_t kBlock = 480;
    double sum = 0;
    std::size_t sounding = 0;
    // The bound is written as a sum because the sizes are unsigned: pcm.size() - kBlock would wrap
    // on a recording shorter than one block. A last partial block is dropped.
    for (std::size_t b = 0; b + kBlock <= pcm.size(); b += kBlock) {
        double block = 0;
        // Squares are summed as double; 480 squares of 16-bit samples can pass the range of a
        // 32-bit int.
        for (std::size_t i = b; i < b + kBlock; ++i) block += double(pcm[i]) * pcm[i];
        // A half-scale sine has an RMS of 0.5 / sqrt(2) = 0.354 and passes easily. A block at the
        // edge of a tone passes once about 8% of it sounds (0.354 * sqrt(0.08) = 0.1) and then
        // counts as a full 10 ms, so a measured length can exceed the real one by a block or so.
        if (std::sqrt(block / kBlock) / 32768 < 0.1) continue;
        sum += block;
        ++sounding;
    }
    // Without this return the RMS below would be 0 / 0, a NaN.
    if (sounding == 0) return h;
    // Example: 60 sounding blocks give 60 * 480 / 48000 = 0.6 s.
    h.seconds = double(sounding * kBlock) / 48000;
    h.rms = std::sqrt(sum / double(sounding * kBlock)) / 32768;
    return h;
}

// Makes a folder under the system's temporary path, which GetTempPathW returns with its trailing
// backslash. The process ID keeps concurrent runs apart, and `what` keeps the folders of one run
// apart. `what` is widened character by character, so it has to be ASCII.
std::string temp_folder(const char* what) {
    wchar_t base[MAX_PATH + 1];
    GetTempPathW(MAX_PATH + 1, base);
    std::wstring dir = std::wstring(base) + L"ns-components-" + std::to_wstring(GetCurrentProcessId()) +
                       L"-" + std::wstring(what, what + std::strlen(what));
    CreateDirectoryW(dir.c_str(), nullptr);
    std::string out;
    for (wchar_t c : dir) out.push_back(static_cast<char>(c));  // ASCII here
    return out;
}

// False for a missing path and for a folder. True as soon as the file exists, which says nothing
// about whether its writer has finished.
bool file_exists(const std::string& path) {
    const DWORD a = GetFileAttributesW(wide(path).c_str());
    return a != INVALID_FILE_ATTRIBUTES && !(a & FILE_ATTRIBUTE_DIRECTORY);
}

}  // namespace

// Runs four groups in order, each with a service process of its own, and carries on after a failed
// check so that one run reports them all. A group whose variables are missing counts as a failure,
// so a run without the servers cannot pass. The exit status is 0 when all checks pass, 1 when one
// fails and 2 for wrong usage.
int main(int argc, char** argv) {
    Checks t("components_test");
    if (argc < 2) {
        std::printf("usage: win_components_tests native_service.exe\n");
        return 2;
    }
    const std::string exe = argv[1];
    // Speech off unless a group turns it on; the cache in a folder of this run.
    set_env("ENABLED_CUSTOM_TTS", "false");
    // Applies until the speech group sets a folder of its own; the back-end group after it keeps
    // that one.
    set_env("TMPDIR", temp_folder("tmp"));

    t.group("playback: queue, devices, host audio, notifications");
    {
        HostSession host(exe, "playback");
        t.check(host.ready(), "service connected and greeted");
        const Json status = host.call_value("status", Json::array());
        t.check(
            status == Json::parse(R"({"current_task":null,"queue_size":0,"max_queue_size":20,"tasks":[]})"),
            "status of an empty queue: " + status.dump());
        t.equal(host.call_json("getQueueCount", Json::array()), "0", "getQueueCount");
        t.equal(host.call_json("setMaxQueueSize", Json::array({0})),
                R"({"error":"Max queue size must be a positive integer."})", "setMaxQueueSize 0");
        // An empty list is accepted here, as Wine may have no output; the next group is the one
        // that requires a device.
        const Json devices = host.call_value("listDevices", Json::array());
        t.check(devices.is_array(), "listDevices is a list: " + devices.dump());
        // Has to come before any successful setDevice, since null stands for no choice made.
        t.equal(host.call_json("getDevice", Json::array()), "null", "getDevice before any choice");
        t.equal(host.call_json("validDevice", Json::array({"0000000000000000"})), "false",
                "validDevice of no device");
        t.equal(host.call_json("setDevice", Json::array({"0000000000000000"})), "false",
                "setDevice of no device");

        // Whether or not Wine has an output, an entry is added, starts and ends.
        const Json id = host.call_value(
            "playBase64", Json::array({"data:audio/wav;base64," + base64_encode(silent_wav()), "tone"}));
        t.check(id.is_number_integer(), "playBase64 gives a task ID: " + id.dump());
        // The notification may not have come, so it is tested before it is dereferenced, both in
        // the condition and in the message. "tone" is the label given as second argument to
        // playBase64.
        auto added = host.notification("playback_add");
        t.check(added && (*added)["tasks"].dump().find("tone") != std::string::npos,
                "playback_add names the entry: " + (added ? added->dump() : "(none)"));
        t.check(host.notification("playback_start", 30s).has_value(), "playback_start");
        // The queue held a single entry, so nothing may be current once it has ended.
        auto ended = host.notification("playback_ended", 60s);
        t.check(ended && (*ended)["current_task"].is_null(),
                "playback_ended: " + (ended ? ended->dump() : "(none)"));
        // The refusal comes back as the reply to the call and names the subtype taken from the
        // data URL, here aiff.
        t.equal(host.call_json("playBase64", Json::array({"data:audio/aiff;base64,AAAA"})),
                R"({"error":"不支持的音频格式: aiff"})", "an unsupported format");

        // Audio sent by the host as an event is queued under its own label.
        t.check(host.send_audio_event(silent_wav()), "audio event sent");
        added = host.notification("playback_add");
        t.check(added && (*added)["tasks"].dump().find("音频数据流") != std::string::npos,
                "host audio queued: " + (added ? added->dump() : "(none)"));
        t.check(host.notification("playback_ended", 60s).has_value(), "host audio ended");

        // The order matters: closing the link is what makes the service exit, and its output is
        // read after the exit so that lines printed during shutdown are included.
        host.close();
        t.check(host.service().wait_exit(30s) == 0u, "exit status 0 once the host closed the link");
        const auto out = host.service().out();
        t.check(has_line(out, "[AsyncAudioPlayer] Stopped"), "the player says it stopped: " + join(out));
    }

    const std::string recording = env("NS_TEST_RECORDING");
    t.group("playback heard on a PulseAudio null sink, on the default output and the device chosen");
    if (recording.empty()) {
        t.check(
            false,
            "NS_TEST_RECORDING is not set (run through tests/win/with-servers, with PulseAudio installed)");
    } else {
        // One recording serves the whole group; each measurement notes its own starting position
        // in it.
        const Recording rec(recording);
        HostSession host(exe, "sound");
        t.check(host.ready(), "service connected and greeted");
        const Json devices = host.call_value("listDevices", Json::array());
        t.check(devices.is_array() && !devices.empty(),
                "Wine's output to the sink is listed: " + devices.dump());
        // IDs as they always were: SHA-1 of "{host API index}-{name}"; the sink is listed on MME (0)
        // and on WASAPI (1).
        for (const char* api : {"0", "1"}) {
            // The ID is the first 16 of the 40 hex digits. The index is part of the hashed text,
            // so the same sink has a different ID on each host API.
            const std::string id = sha1_hex(std::string(api) + "-" + kSinkDeviceName).substr(0, 16);
            t.check(
                devices.is_array() && std::any_of(devices.begin(), devices.end(),
                                                  [&](const Json& d) {
                                                      return d.value("device_id", "") == id &&
                                                             d.value("name", "") == kSinkDeviceName;
                                                  }),
                "the sink on host API " + std::string(api) + " is listed as " + id + ": " + devices.dump());
        }
        // 0.6 s of 440 Hz at half scale, from 24 kHz: the sink resamples it to 48 kHz.
        auto tone_heard = [&](const std::string& where) {
            // Taken before the request, so the measurement covers this tone and nothing that was
            // played earlier.
            const std::size_t from = rec.position();
            const Json id =
                host.call_value("playBase64", Json::array({wav_data_url(wav(0.6, 24000, 440, 0.5)), "tone"}));
            t.check(id.is_number_integer(), where + ": playBase64 gives a task ID: " + id.dump());
            t.check(host.notification("playback_start", 30s).has_value(), where + ": playback_start");
            t.check(host.notification("playback_ended", 60s).has_value(), where + ": playback_ended");
            Sleep(500);  // the recorder's own latency
            const Heard heard = listen(rec, from);
            // The tone is 60 blocks long and five either way are tolerated for its edges. Played
            // twice it would measure about 1.2 s, and cut short it would fall below 0.55.
            t.check(heard.seconds > 0.55 && heard.seconds < 0.65,
                    where + ": the whole tone is heard, once: " + std::to_string(heard.seconds) + " s");
            // Half scale gives 0.5 / sqrt(2) = 0.354. Full scale would give 0.707, so a wrong gain
            // or a clipped conversion falls outside the range.
            t.check(heard.rms > 0.30 && heard.rms < 0.40,
                    where + ": at its level (0.354 of full scale): " + std::to_string(heard.rms));
        };
        // Must run before the setDevice below, while no device has been chosen.
        tone_heard("no device chosen (WASAPI's default output)");
        {
            // Paused while heard and resumed: the tone is heard whole, once, around a silence.
            const std::size_t from = rec.position();
            const Json id =
                host.call_value("playBase64", Json::array({wav_data_url(wav(1.0, 24000, 440, 0.5)), "tone"}));
            t.check(id.is_number_integer(), "pause: playBase64 gives a task ID: " + id.dump());
            t.check(host.notification("playback_start", 30s).has_value(), "pause: playback_start");
            // Waits up to about 2 s for the tone to reach the recording, since playback_start does
            // not tell when that happens. A timeout is not reported here; the range check on
            // `before` catches it.
            for (int i = 0; i < 200 && listen(rec, from).seconds == 0; ++i) Sleep(10);
            // Lets roughly 0.3 s more of the 1 s tone sound, so that the pause falls well inside
            // it.
            Sleep(300);
            t.equal(host.call_json("pause", Json::array()), "true", "pause while the tone is heard");
            t.check(host.notification("playback_paused", 10s).has_value(), "playback_paused");
            // Audio already on its way to the recorder arrives during this wait, so `before` is
            // what was heard up to the pause.
            Sleep(500);
            const double before = listen(rec, from).seconds;
            t.check(before > 0.2 && before < 0.8, "paused part way: " + std::to_string(before) + " s heard");
            t.equal(host.call_json("resume", Json::array()), "true", "resume");
            t.check(host.notification("playback_resumed", 10s).has_value(), "playback_resumed");
            t.check(host.notification("playback_ended", 30s).has_value(), "pause: playback_ended");
            Sleep(500);
            // Measured from the same `from`, so both parts add up and the silence between them is
            // left out. Resuming from the start would give about 1.3 s or more, and dropping the
            // audio buffered at the pause would give too little; four blocks either way are
            // allowed.
            const Heard heard = listen(rec, from);
            t.check(
                heard.seconds > 0.96 && heard.seconds < 1.04,
                "paused and resumed: the whole tone is heard, once: " + std::to_string(heard.seconds) + " s");
        }
        if (devices.is_array() && !devices.empty() && devices[0].contains("device_id")) {
            const Json device = devices[0]["device_id"];
            t.equal(host.call_json("validDevice", Json::array({device})), "true",
                    "validDevice of a listed device");
            t.equal(host.call_json("setDevice", Json::array({device})), "true",
                    "setDevice of a listed device");
            // Uses call() and not call_json() because the reply is plain text. No reply and a
            // reply of another kind both leave `text` null and show up as "(no TEXT reply)".
            const auto chosen = host.call("getDevice", Json::array());
            const std::string* text = chosen ? std::get_if<std::string>(&*chosen) : nullptr;
            t.equal(text ? *text : "(no TEXT reply)", device.get<std::string>(),
                    "getDevice gives the choice as TEXT");
            tone_heard("the device chosen (" + devices[0].value("name", "") + ")");
        }
        host.close();
        t.check(host.service().wait_exit(30s) == 0u, "exit status 0 once the host closed the link");
    }

    const std::string speech_url = env("NS_TEST_SPEECH_URL");
    t.group("speech through the offline speech server, the cache");
    if (speech_url.empty()) {
        t.check(false, "NS_TEST_SPEECH_URL is not set (run through tests/win/with-servers)");
    } else {
        set_env("ENABLED_CUSTOM_TTS", "true");
        set_env("TTS_BASE_URL", speech_url);
        // A folder apart from the other groups' one, set before the session starts, so the cache
        // entry looked for below comes from this session.
        const std::string tmp = temp_folder("speech");
        set_env("TMPDIR", tmp);
        HostSession host(exe, "speech");
        t.check(host.ready(), "service connected and greeted");
        const Json request = Json::object({{"text", "hello from wine"}, {"voice", "en-us"}});
        auto audio = host.call("ttsGenerate", Json::array({request}));
        const Bytes* bytes = audio ? std::get_if<Bytes>(&*audio) : nullptr;
        // A plain WAV header takes 44 bytes, so a larger reply also carries samples. The size is
        // tested first because std::equal reads four bytes.
        t.check(bytes && bytes->size() > 44 && std::equal(bytes->begin(), bytes->begin() + 4, "RIFF"),
                "ttsGenerate gives WAV audio");
        // Rebuilds the service's cache key from the text and voice of the request and a fixed
        // ending. If the service changes how it forms the key, the file is not found and the check
        // below fails.
        const std::string key = md5_hex("hello from wine_en-us_0_0_0");
        // The entry is written after the reply, on the cache's own threads.
        const std::string entry = tmp + "\\tts_cache\\" + key + ".wav";
        // Polls for up to 5 s and ends quietly; the check after it reports a file that never came.
        for (int i = 0; i < 100 && !file_exists(entry); ++i) Sleep(50);
        t.check(file_exists(entry), "the audio is cached in the temporary folder");
        // Asked only once the entry exists, so the cache can answer. `bytes` points into `audio`,
        // which must stay alive for the comparison.
        auto again = host.call("ttsGenerate", Json::array({request}));
        const Bytes* cached = again ? std::get_if<Bytes>(&*again) : nullptr;
        t.check(bytes && cached && *cached == *bytes, "the same request again: the same audio");
        const Json voices = host.call_value("voices", Json::array());
        t.check(voices.is_array() && !voices.empty(), "voices lists the server's voices");
        t.equal(host.call_json("tts", Json::array({Json::object({{"text", ""}})})),
                R"({"error":"The text content cannot be empty."})", "an empty text");
        host.close();
        t.check(host.service().wait_exit(30s) == 0u, "exit status 0");
        const auto out = host.service().out();
        // The switch is printed as "True" although it was set as "true"; the address must appear
        // exactly as it was given.
        t.check(has_line(out, "ENABLED_CUSTOM_TTS: True") && has_line(out, "TTS_BASE_URL: " + speech_url),
                "console: " + join(out));
        // Turns speech off again for the sessions of the next group.
        set_env("ENABLED_CUSTOM_TTS", "false");
    }

    const std::string backend = env("NS_TEST_BACKEND"), ca = env("NS_TEST_BACKEND_CA"),
                      token = env("NS_TEST_TOKEN");
    t.group("back-end session over TLS");
    // The token is not required here; an empty one is passed on as it is.
    if (backend.empty() || ca.empty()) {
        t.check(false,
                "NS_TEST_BACKEND and NS_TEST_BACKEND_CA are not set (run through tests/win/with-servers)");
    } else {
        set_env("WS_SERVER_HOST", backend);
        set_env("WS_CA_BUNDLE", windows_path(ca));
        HostSession host(exe, "backend");
        t.check(host.ready(), "service connected and greeted");
        // The status, chat and history checks that follow depend on this connection.
        t.equal(host.call_json("connectWebsocket", Json::array({token})),
                R"({"success":true,"message":"Connected successfully"})", "connectWebsocket");
        const Json status = host.call_value("getWebsocketStatus", Json::array());
        t.check(status.is_object() && status.value("state", "") == "connected", "status: " + status.dump());
        // The back-end answers with "echo: " before the content, so the expected text proves a
        // round trip. The defaults in the check make a reply without these fields fail.
        const Json chat =
            host.call_value("chat", Json::array({Json::object({{"user_id", "wine"}, {"content", "hello"}})}));
        t.check(
            chat.is_object() && chat.value("success", false) && chat.value("content", "") == "echo: hello",
            "chat: " + chat.dump());
        // Two entries: the message sent above and its answer, under the same user ID.
        const Json history = host.call_value("getHistory", Json::array({"wine"}));
        t.check(history.is_array() && history.size() == 2,
                "the exchange is in the history: " + history.dump());
        const Json key =
            host.call_value("keyDeriveSha512", Json::array({Json::object({{"input_key", "k"}})}));
        t.check(key.is_object() && key.value("success", false) && key["derived_key"].is_string(),
                "keyDeriveSha512: " + key.dump());
        auto event = host.notification("websocket_event", 30s);
        t.check(event && event->value("type", "") == "tick", "a back-end event reaches the host");
        t.equal(host.call_json("disconnectWebsocket", Json::array()),
                R"({"success":true,"message":"Disconnected"})", "disconnectWebsocket");
        host.close();
        t.check(host.service().wait_exit(30s) == 0u, "exit status 0");

        // A bundle that cannot be loaded: the Windows ROOT store, which does not know this CA.
        set_env("WS_CA_BUNDLE", windows_path(ca) + ".missing");
        // A new session is needed because the running service would not see the changed variable.
        // Address and token stay the same, so the bundle is the only difference from the
        // connection that succeeded.
        HostSession refused(exe, "backend-untrusted");
        t.check(refused.ready(), "service connected and greeted");
        const Json r = refused.call_value("connectWebsocket", Json::array({token}));
        // `success` defaults to true here, so a reply without it fails the check. rfind with
        // position 0 tests for a prefix, leaving the rest of the message free.
        t.check(
            r.is_object() && !r.value("success", true) && r.value("error", "").rfind("SSL Error: ", 0) == 0,
            "an untrusted back-end is refused: " + r.dump());
        refused.close();
        // A refused connection must leave the service running normally: it still exits with 0 when
        // the host closes.
        t.check(refused.service().wait_exit(30s) == 0u, "exit status 0");
        const auto err = refused.service().err();
        t.check(has_line(err, "INFO:ChatService:Fallback to system default SSL context") ||
                    join(err).find("Fallback to system default SSL context") != std::string::npos,
                "the fallback is logged: " + join(err));
    }
    return t.finish();
}
