// A stalled output device through the real service: PulseAudio's null sink, suspended while an
// entry plays to it, leaves the playback thread blocked in its write for good. Devices are still
// listed, and the service still ends on Ctrl-C and at the end of the link.
#include <csignal>

#include "core/encoding.hpp"
#include "e2e_fixture.hpp"

namespace e2e {
namespace {

// Runs a private PulseAudio daemon for the whole test. The same env goes to the daemon, to pactl
// and to the service, so all three meet on one socket and a sound server in the user's session
// isn't touched.
class StalledDeviceE2E : public ServiceTest {
protected:
    void SetUp() override {
        if (std::system("command -v pulseaudio >/dev/null && command -v pactl >/dev/null") != 0)
            GTEST_SKIP() << "pulseaudio is not installed";
        // A PulseAudio daemon of our own with a null sink; ALSA's default device goes to it.
        const std::string d = dir.path;
        std::filesystem::create_directories(d + "/run");
        std::filesystem::create_directories(d + "/home");
        // Sets the mode to 0700, which the XDG rules require of a runtime directory.
        std::filesystem::permissions(d + "/run", std::filesystem::perms::owner_all);
        std::ofstream(d + "/pa.pa")
            << "load-module module-null-sink sink_name=testsink rate=48000 channels=2\n"
               "load-module module-native-protocol-unix auth-anonymous=1 socket="
            << d << "/run/native\nset-default-sink testsink\n";
        // Without autospawn a client doesn't launch a daemon of its own, so pactl fails until ours
        // is up, and the polling below depends on that failure.
        std::ofstream(d + "/client.conf") << "autospawn = no\n";
        const std::string asound = "pcm.!default { type pulse }\nctl.!default { type pulse }\n";
        std::ofstream(d + "/home/.asoundrc") << asound;
        std::ofstream(d + "/asound.conf") << asound;
        env = {{"HOME", d + "/home"},
               {"XDG_RUNTIME_DIR", d + "/run"},
               {"PULSE_RUNTIME_PATH", d + "/run"},
               {"PULSE_STATE_PATH", d + "/home/state"},
               {"XDG_CONFIG_HOME", d + "/home/.config"},
               {"PULSE_SERVER", "unix:" + d + "/run/native"},
               {"PULSE_CLIENTCONFIG", d + "/client.conf"},
               {"ALSA_CONFIG_PATH", d + "/asound.conf"}};
        ProcessOptions o;
        // -n skips the default startup script and -F loads ours instead. Staying in the foreground
        // keeps the daemon a child that can be stopped, and an idle time of -1 keeps it from
        // exiting while no client is connected.
        o.argv = {"/usr/bin/pulseaudio",
                  "-n",
                  "-F",
                  d + "/pa.pa",
                  "--daemonize=no",
                  "--exit-idle-time=-1",
                  "--use-pid-file=no",
                  "--log-target=stderr"};
        o.env = env;
        daemon = std::make_unique<ChildProcess>(std::move(o));
        ASSERT_TRUE(eventually([&] { return pactl("info"); }, 10s))
            << "the PulseAudio daemon did not come up";
    }

    // The base class is torn down first, while the daemon still runs. When SetUp skipped the test
    // there is no daemon, and resetting the empty pointer does nothing.
    void TearDown() override {
        ServiceTest::TearDown();
        daemon.reset();
    }

    // Puts the variables in front of the command through env(1), leaving this process's own
    // environment as it is. Each entry must hold a value, since it is dereferenced, and no value
    // may contain a single quote. Only the exit status is used.
    bool pactl(const std::string& args) const {
        std::string cmd = "env";
        for (const auto& [k, v] : env) cmd += " " + k + "='" + *v + "'";
        return std::system((cmd + " pactl " + args + " >/dev/null 2>&1").c_str()) == 0;
    }

    // Builds the options by hand because the service needs the PulseAudio environment here, not
    // the file sinks. PIPE_NAME tells it which socket to connect to.
    void start_service() {
        host = std::make_unique<HostLink>(socket);
        ProcessOptions o;
        o.argv = {build_dir() + "/native_service"};
        o.env = env;
        o.env["PIPE_NAME"] = socket;
        o.cwd = dir.path;
        add_sanitizer_env(o, dir.path);
        service = std::make_unique<ChildProcess>(std::move(o));
        ASSERT_TRUE(host->accept(kWait));
        ASSERT_TRUE(host->wait_message([](const Message&) { return true; }, kWait));
    }

    // Twenty seconds of 8 kHz tone, as a data URI for playBase64.
    static std::string long_tone() {
        std::vector<std::int16_t> s(20 * 8000);
        // A sawtooth between -8000 and 7999 that needs no maths library: the first samples are
        // -8000, 4160 and 320.
        for (std::size_t i = 0; i < s.size(); ++i)
            s[i] = static_cast<std::int16_t>(static_cast<int>((i * 440 * 64) % 16000) - 8000);
        Bytes wav;
        // Writes the low n bytes of v, least significant first, as WAV requires: put(16000, 4)
        // gives 80 3E 00 00.
        auto put = [&](std::uint32_t v, int n) {
            for (int i = 0; i < n; ++i) wav.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
        };
        auto tag = [&](const char* t) {
            for (int i = 0; i < 4; ++i) wav.push_back(static_cast<std::uint8_t>(t[i]));
        };
        // 160000 samples of two bytes are 320000 bytes, so the RIFF size field becomes 320036. The
        // fields that follow say PCM, one channel and 8000 Hz.
        const auto bytes = static_cast<std::uint32_t>(s.size() * 2);
        tag("RIFF"), put(36 + bytes, 4), tag("WAVE"), tag("fmt "), put(16, 4), put(1, 2), put(1, 2),
            put(8000, 4);
        // 8000 samples of 2 bytes make 16000 bytes a second; then come 2 bytes per frame and 16
        // bits per sample.
        put(16000, 4), put(2, 2), put(16, 2), tag("data"), put(bytes, 4);
        for (auto x : s) put(static_cast<std::uint16_t>(x), 2);
        return "data:audio/wav;base64," + base64_encode(wav);
    }

    // Looks at everything the current host has received. start_service() makes a new host for each
    // round, so a start from the round before doesn't count.
    bool started_playing() const {
        for (const auto& m : host->messages()) {
            const Json* j = m.json();
            if (m.type == RpcTypes::EVENT && j && j->is_object() && j->value("event", "") == "playback_start")
                return true;
        }
        return false;
    }

    std::map<std::string, std::optional<std::string>> env;
    std::unique_ptr<ChildProcess> daemon;
};

TEST_F(StalledDeviceE2E, DevicesAreListedAndTheServiceEndsAtCtrlCAndAtTheEndOfTheLink) {
    enum End { interrupt, link_closed };
    for (End end : {interrupt, link_closed}) {
        SCOPED_TRACE(end == interrupt ? "Ctrl-C" : "end of the link");
        start_service();
        // The tone must outlast the waits below, 2.2 s in all; at twenty seconds there is still
        // plenty left to write when the sink stops.
        ASSERT_TRUE(host->wait_reply(host->request("playBase64", Json::array({long_tone()})), kWait));
        ASSERT_TRUE(eventually([&] { return started_playing(); }));
        std::this_thread::sleep_for(700ms);  // the start pulse, then writes under way
        ASSERT_TRUE(pactl("suspend-sink testsink 1"));
        std::this_thread::sleep_for(1500ms);  // the stream's buffer fills: the write blocks

        // The reply has to come while the playback thread is stuck, so listing devices must not
        // wait for that thread.
        const auto listed = host->wait_reply(host->request("listDevices"), kWait);
        ASSERT_TRUE(listed) << "no reply to listDevices";
        ASSERT_TRUE(listed->json() && listed->json()->is_array()) << listed->body();
        EXPECT_FALSE(listed->json()->empty());

        if (end == interrupt) {
            service->signal(SIGINT);
        } else {
            host->close();
        }
        EXPECT_EQ(service->wait_exit(kWait), std::optional<int>(0));
        // Resumed only after the exit has been checked, as doing it earlier would free the blocked
        // write. The next round needs a running sink again.
        ASSERT_TRUE(pactl("suspend-sink testsink 0"));
        // Both ends are released before the next round opens the same socket path.
        host.reset();
        service.reset();
    }
}

}  // namespace
}  // namespace e2e
