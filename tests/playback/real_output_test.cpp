// Real PCM out of PortAudio: ALSA "file" devices write exactly the bytes they are given.
#include "playback/async_audio_player.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>

#include "playback/audio_decoder.hpp"
#include "playback_test_support.hpp"

using namespace std::chrono_literals;
using ns::Json;
using pbtest::Clock;

namespace {

// ALSA reads its configuration once per process, so the sinks are set up before any PortAudio use.
class FileSinks : public ::testing::Environment {
public:
    // Static so that tests reach the directory without the environment object. sink() dereferences
    // it, so it may be called only between SetUp and TearDown.
    static inline pbtest::TempDir* dir = nullptr;
    static pbtest::fs::path sink(const std::string& name) { return dir->path / (name + ".raw"); }

    void SetUp() override {
        dir = new pbtest::TempDir;
        // ALSA_CONFIG_PATH below takes the place of ALSA's own main configuration, so the null PCM
        // that the file devices use as their slave has to be defined here.
        std::string conf = "pcm.null { type null }\n";
        for (const char* name : {"!default", "nsdev_a", "nsdev_b"}) {
            // The "!" is ALSA syntax for overriding a definition and not part of the name, so
            // "!default" writes to default.raw.
            const std::string file = sink(name[0] == '!' ? "default" : name).string();
            conf += std::string("pcm.") + name + " { type file; slave.pcm \"null\"; file \"" + file +
                    "\"; format \"raw\" }\n";
        }
        pbtest::fs::create_directories(dir->path / "home");
        pbtest::write_file(dir->path / "home" / ".asoundrc", conf);
        pbtest::write_file(dir->path / "asound.conf", conf);
        setenv("HOME", (dir->path / "home").c_str(), 1);
        setenv("ALSA_CONFIG_PATH", (dir->path / "asound.conf").c_str(), 1);
    }
    void TearDown() override {
        delete dir;
        dir = nullptr;
    }
};
// Registers the environment during static initialisation, before the tests run; GoogleTest owns
// and deletes the object.
[[maybe_unused]] auto* const sinks = ::testing::AddGlobalTestEnvironment(new FileSinks);

class PlaybackRealOutputTest : public ::testing::Test {
protected:
    // Members are destroyed in reverse order, so the player goes before the pool and the
    // io_context it was given.
    ns::asio::io_context io;
    ns::asio::thread_pool pool{2};
    std::unique_ptr<ns::AsyncAudioPlayer> player;
    std::vector<ns::Bytes> heard;  // the default sink's content at the end of each entry

    void SetUp() override {
        player = std::make_unique<ns::AsyncAudioPlayer>(
            io.get_executor(), pool, 20, ns::AudioBackend::portaudio(), ns::PlayerPeriods{10ms, 30s});
        // Reads sink_name when an entry ends, so a test that switches devices must set it before
        // that entry plays. The whole file is taken, so it matches one entry only if each entry
        // starts the file over.
        player->on_playback_ended = [this](const Json&) {
            heard.push_back(pbtest::read_file(FileSinks::sink(sink_name)));
        };
    }
    void TearDown() override {
        testing::internal::CaptureStdout();
        // stop() makes progress only while io runs, hence the loop, which gives up after 5 s so
        // that a hang becomes a failure.
        auto stopping = ns::spawn(io.get_executor(), player->stop());
        const auto deadline = Clock::now() + 5s;
        while (!stopping.done() && Clock::now() < deadline) {
            // An io_context that ran out of work stays stopped, and run_for would return at once
            // without this.
            io.restart();
            io.run_for(2ms);
        }
        EXPECT_TRUE(stopping.done());
        pool.join();
        testing::internal::GetCapturedStdout();
    }
    // n is the total number of entries ended since the test began, not the number still to come: a
    // second call after play_all(1) passes 2. A timeout or a surplus entry gives false.
    bool play_all(std::size_t n) {
        player->start();
        const auto deadline = Clock::now() + 20s;
        while (heard.size() < n && Clock::now() < deadline) {
            io.restart();
            io.run_for(2ms);
        }
        return heard.size() == n;
    }
    std::string sink_name = "default";
};

TEST_F(PlaybackRealOutputTest, EveryFormatReachesTheDeviceByteForByte) {
    pbtest::TempDir d;
    const std::string p = d.path.string();
    // Order matters: s.wav is the input of flac and oggenc, m.wav that of lame.
    for (const std::string& c :
         {"sox -n -r 44100 -c 2 -b 16 " + p + "/s.wav synth 0.7 sine 440 sine 550 gain -2",
          "flac -s -o " + p + "/s.flac " + p + "/s.wav", "oggenc -Q -o " + p + "/s.ogg " + p + "/s.wav",
          "sox -n -r 22050 -c 1 -b 16 " + p + "/m.wav synth 0.5 sine 300",
          "lame --quiet -V 5 " + p + "/m.wav " + p + "/m.mp3"}) {
        pbtest::sh(c);
        // A failed ASSERT inside sh() returns only from sh(), so the test has to stop itself here.
        ASSERT_FALSE(HasFatalFailure());
    }
    std::vector<ns::Bytes> files = {
        pbtest::make_wav(pbtest::ramp(8000), 1, 8000),
        pbtest::make_wav(pbtest::ramp(3 * 1111), 3, 11025),  // 6-byte frames straddle the 1024-byte pieces
        pbtest::read_file(d / "s.flac"),
        pbtest::read_file(d / "s.ogg"),
        pbtest::read_file(d / "m.mp3"),
    };
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    for (auto& f : files) player->add_audio(f, "x");
    const bool all = play_all(files.size());
    // Both captures end before the first ASSERT: an early return would otherwise leave stdout
    // captured when TearDown starts its own capture.
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(all);
    EXPECT_EQ(out, "");
    EXPECT_EQ(err, "");
    // The expected bytes come from the player's own decoder, so this checks the path from decoded
    // samples to device, lossy formats included, and not the decoding itself.
    for (std::size_t i = 0; i < files.size(); ++i) {
        const auto pcm = ns::decode_audio(files[i]);
        EXPECT_EQ(heard[i], pbtest::as_bytes(pcm.samples)) << "file " << i;
    }
}

TEST_F(PlaybackRealOutputTest, TheChosenDeviceGetsThePcm) {
    const Json list = player->list_audio_devices();
    std::map<std::string, std::string> ids;
    for (const auto& dev : list) {
        ids[dev["name"].get<std::string>()] = dev["device_id"].get<std::string>();
        EXPECT_GT(dev["max_output_channels"].get<int>(), 0);
    }
    ASSERT_TRUE(ids.count("nsdev_a") && ids.count("nsdev_b") && ids.count("default")) << list.dump();
    EXPECT_NE(ids["nsdev_a"], ids["nsdev_b"]);

    const auto pcm = pbtest::ramp(6000, 11);
    // Done after the listing, so that a file left by earlier use of the device cannot spoil the
    // check below that nothing was written to nsdev_a.
    std::filesystem::remove(FileSinks::sink("nsdev_a"));
    ASSERT_TRUE(player->set_default_device(ids["nsdev_b"]));
    sink_name = "nsdev_b";
    player->add_audio(pbtest::make_wav(pcm, 2, 16000), "on b");
    ASSERT_TRUE(play_all(1));
    EXPECT_EQ(heard[0], pbtest::as_bytes(pcm));
    EXPECT_FALSE(std::filesystem::exists(FileSinks::sink("nsdev_a")));

    ASSERT_TRUE(player->set_default_device(nullptr));
    sink_name = "default";
    // The same 6000 samples, now mono at 8000 Hz: 0.75 s instead of 3000 stereo frames in 0.1875
    // s, yet the same 12000 bytes are expected.
    player->add_audio(pbtest::make_wav(pcm, 1, 8000), "on default");
    ASSERT_TRUE(play_all(2));
    EXPECT_EQ(heard[1], pbtest::as_bytes(pcm));
}

TEST_F(PlaybackRealOutputTest, TestOpenOfDevices) {
    const Json list = player->list_audio_devices();
    ASSERT_FALSE(list.empty());
    EXPECT_TRUE(player->is_valid_output_device(list[0]["index"].get<int>()));
    // An index past the end of the list and a negative one must both give false.
    EXPECT_FALSE(player->is_valid_output_device(999));
    EXPECT_FALSE(player->is_valid_output_device(-1));
}

}  // namespace
