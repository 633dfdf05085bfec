// Real-time playback through PulseAudio's null sink, recorded from its monitor: what is heard, and
// when writing stops.
#include "playback/async_audio_player.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <future>
#include <cmath>
#include <spawn.h>
#include <sys/wait.h>

#include "playback/portaudio_output.hpp"
#include "playback_test_support.hpp"
#include "pulse_sink.hpp"
#include "support/run_until.hpp"

extern char** environ;

using namespace std::chrono_literals;
using ns::Json;
using pbtest::Clock;

namespace {

// Both the tones made here and the sample indexes read back from the recorder turn into seconds by
// this one rate.
constexpr int kRate = pulsesink::kRate;
using pulsesink::PulseSink;
using pulsesink::Recorder;

// GoogleTest runs this before the first test and after the last, so the sink is shared by them all
// and the fixture's SetUp can already read skip_reason.
struct PulseEnvironment : ::testing::Environment {
    void SetUp() override { PulseSink::start(); }
    void TearDown() override { PulseSink::end(); }
};
// GoogleTest owns the registered environment and deletes it. The variable exists only so that the
// registration runs during static initialization, before the tests start.
[[maybe_unused]] auto* const pulse = ::testing::AddGlobalTestEnvironment(new PulseEnvironment);

// The real PortAudio output, with the start time of every write noted.
class TimedOutput : public ns::AudioOutput {
public:
    std::unique_ptr<ns::OutputStream> open(int channels, int rate, std::optional<int> device) override {
        // Counted before the inner open, which may block, so a test can see that an open has begun
        // while it is still stuck.
        ++opening;
        return std::make_unique<Stream>(*this, inner_.open(channels, rate, device));
    }
    // Times are noted as a write begins, so a write already under way at `t` is not counted.
    std::size_t writes_since(Clock::time_point t) {
        std::lock_guard l(m_);
        return static_cast<std::size_t>(
            std::count_if(times_.begin(), times_.end(), [&](auto w) { return w >= t; }));
    }
    std::size_t writes() {
        std::lock_guard l(m_);
        return times_.size();
    }
    std::atomic<int> open_streams{0};
    std::atomic<int> opening{0};  // calls of open() begun

private:
    // Keeps a reference to its TimedOutput, which must therefore outlive every stream it opened.
    struct Stream : ns::OutputStream {
        TimedOutput& o;
        std::unique_ptr<ns::OutputStream> s;
        Stream(TimedOutput& o, std::unique_ptr<ns::OutputStream> s) : o(o), s(std::move(s)) {
            ++o.open_streams;
        }
        ~Stream() override {
            // The real stream goes first, so open_streams reaches zero only when the device's
            // streams are really gone.
            s.reset();
            --o.open_streams;
        }
        void write(const std::uint8_t* d, std::size_t n) override {
            {
                // The lock ends before the real write, which may block for as long as the device
                // takes; held across it, writes() and writes_since() would stall the test's loop.
                std::lock_guard l(o.m_);
                o.times_.push_back(Clock::now());
            }
            s->write(d, n);
        }
        void finish(const std::atomic<bool>& stop) override { s->finish(stop); }
        void restart() override { s->restart(); }
        std::size_t held_frames() override { return s->held_frames(); }
    };
    ns::PortAudioOutput inner_;
    std::mutex m_;
    std::vector<Clock::time_point> times_;
};

// A tone after `lead` seconds of silence: PulseAudio's pipeline loses a few milliseconds at the
// start of a stream (aplay too), which the silence absorbs.
ns::Bytes sine(double seconds, double lead = 0) {
    // The vector starts out zeroed, so skipping samples leaves silence: sine(1.0, 0.1) is 1.1
    // seconds long, with its tone in the last 1.0.
    const auto skip = static_cast<std::size_t>(lead * kRate);
    std::vector<std::int16_t> s(skip + static_cast<std::size_t>(seconds * kRate));
    for (std::size_t i = skip; i < s.size(); ++i)
        s[i] = static_cast<std::int16_t>(12000 * std::sin(2 * M_PI * 440 * double(i - skip) / kRate));
    return pbtest::make_wav(s, 1, kRate);
}

class PlaybackPacedTest : public ::testing::Test {
protected:
    ns::asio::io_context io;
    ns::asio::thread_pool pool{2};
    std::shared_ptr<TimedOutput> output = std::make_shared<TimedOutput>();
    // Declared after the loop, the pool and the output, so it is destroyed before them.
    std::unique_ptr<ns::AsyncAudioPlayer> player;
    std::vector<std::string> events;

    void SetUp() override {
        // The skip returns from SetUp with no player made, which is why TearDown checks for null.
        if (!PulseSink::skip_reason.empty()) GTEST_SKIP() << PulseSink::skip_reason;
        player = std::make_unique<ns::AsyncAudioPlayer>(
            io.get_executor(), pool, 20,
            ns::AudioBackend{std::make_shared<ns::PortAudioDeviceSource>(), output},
            ns::PlayerPeriods{100ms, 60s});
        player->on_playback_start = [this](const Json&) { events.push_back("start"); };
        player->on_playback_ended = [this](const Json&) { events.push_back("ended"); };
    }
    void TearDown() override {
        if (!player) return;
        // Stopped before the join, since join waits for whatever work is still on the pool.
        stop_player();
        pool.join();
    }
    // Runs the player's stop to its end; what it printed.
    std::string stop_player() {
        testing::internal::CaptureStdout();
        // The stop only moves on while the loop runs, so it is spawned and then driven by
        // run_until.
        auto stopping = ns::spawn(io.get_executor(), player->stop());
        EXPECT_TRUE(run_until([&] { return stopping.done(); }, 2s));
        return testing::internal::GetCapturedStdout();
    }
    bool run_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
        return ns::testing::run_until(io, done, limit);
    }
};

TEST_F(PlaybackPacedTest, ASoundIsHeardToItsEnd) {
    Recorder rec;
    player->add_audio(sine(1.0, 0.1), "one second");
    player->start();
    ASSERT_TRUE(run_until([&] { return events.size() == 2; }, 5s));
    EXPECT_NEAR(rec.sound_span(), 1.0, 0.010);
}

TEST_F(PlaybackPacedTest, CancelClearAndStopEndWritingAfterTheCurrentPiece) {
    enum Action { cancel, clear, stop };
    // Stop comes last because the other two rounds need the same player still working.
    for (Action action : {cancel, clear, stop}) {
        SCOPED_TRACE(action);
        events.clear();
        Recorder rec;
        player->add_audio(sine(3.0), "long");
        player->add_audio(sine(0.2), "next");
        player->start();
        ASSERT_TRUE(run_until([&] { return output->writes() > 0; }, 5s));
        // A condition that is never true just keeps the loop running for the given time.
        run_until([] { return false; }, 800ms);

        const auto at = Clock::now();
        if (action == cancel) {
            EXPECT_TRUE(player->cancel_audio(1));
            // Both are cancelled with no loop turn between them; with only the first gone, the
            // second would start and add its own events.
            EXPECT_TRUE(player->cancel_audio(2));
        } else if (action == clear) {
            auto t = ns::spawn(io.get_executor(), player->clear_queue_and_stop_playback());
            ASSERT_TRUE(run_until([&] { return t.done(); }, 1s));
        } else {
            EXPECT_EQ(stop_player(), "[AsyncAudioPlayer] Stopped\n");
        }
        ASSERT_TRUE(run_until([&] { return output->open_streams == 0; }, 2s));
        run_until([] { return false; }, 300ms);
        // One write may begin just as the action lands; a second would mean that writing went on.
        EXPECT_LE(output->writes_since(at), 1u);
        const std::vector<std::string> expected =
            action == stop ? std::vector<std::string>{"start"} : std::vector<std::string>{"start", "ended"};
        EXPECT_EQ(events, expected);
        // About 0.8 seconds were played before the action, plus what the output still held; the
        // whole tone would be 3.0.
        EXPECT_LT(rec.sound_span(), 1.4);
    }
}

// Paused, the sink goes quiet once the output has played what it held; resumed, the sound goes on
// where it stopped: the sound heard, less the one long silence, is the whole sound.
TEST_F(PlaybackPacedTest, PauseIsSilenceAndResumeLosesNothing) {
    Recorder rec;
    player->add_audio(sine(1.0, 0.1), "paused");
    player->start();
    ASSERT_TRUE(run_until([&] { return output->writes() > 0; }, 5s));
    run_until([] { return false; }, 500ms);
    ASSERT_TRUE(player->pause());
    run_until([] { return false; }, 700ms);
    ASSERT_TRUE(player->resume());
    ASSERT_TRUE(run_until([&] { return events.size() == 2; }, 5s));
    const auto s = rec.samples();
    std::ptrdiff_t first = -1, last = -1, longest_quiet = 0, quiet_run = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (std::abs(s[i]) > 300) {
            // A quiet run counts only when a loud sample ends it and one came before it, so the
            // silence before the tone and after it is left out. With 3 quiet, 1 loud, 2 quiet, 1
            // loud and 4 quiet samples, the longest is 2 and the span is 4.
            if (first >= 0) longest_quiet = std::max(longest_quiet, quiet_run);
            if (first < 0) first = static_cast<std::ptrdiff_t>(i);
            last = static_cast<std::ptrdiff_t>(i);
            quiet_run = 0;
        } else {
            ++quiet_run;
        }
    }
    ASSERT_GE(first, 0);
    const double span = double(last - first + 1) / kRate, gap = double(longest_quiet) / kRate;
    // The gap is shorter than the 0.7 second pause because the output first plays out what it
    // held.
    EXPECT_GT(gap, 0.4);
    EXPECT_NEAR(span - gap, 1.0, 0.02);
}

// A device stuck in a call that needs PortAudio's process-wide lock: the PulseAudio daemon is
// frozen while a playback thread opens its stream. Listing the devices on the loop waits a bounded
// time for the lock, then fails with PortAudio's text, instead of hanging with the device.
TEST_F(PlaybackPacedTest, ListingGivesUpOnADeviceStuckUnderTheLock) {
    ASSERT_EQ(kill(PulseSink::daemon, SIGSTOP), 0);
    // Wakes the daemon on every way out, a failed ASSERT included, or TearDown would face a frozen
    // server.
    struct Thaw {
        ~Thaw() { kill(PulseSink::daemon, SIGCONT); }
    } thaw;
    player->add_audio(sine(0.2), "to a frozen server");
    player->start();
    ASSERT_TRUE(run_until([&] { return output->opening > 0; }, 5s));
    run_until([] { return false; }, 300ms);
    // Runs on a thread of its own so that the wait below can give up if the listing hangs.
    auto listed = std::async(std::launch::async, [&] {
        try {
            player->list_audio_devices();
            return std::string("listed");
        } catch (const ns::Error& e) {
            return std::string(e.what());
        }
    });
    const bool answered = listed.wait_for(10s) == std::future_status::ready;
    // Must come before the ASSERT: on an early return `listed` is destroyed before `thaw`, and a
    // future from std::async blocks there until its thread ends, which a frozen daemon could
    // prevent. The second SIGCONT from `thaw` does nothing to a running process.
    kill(PulseSink::daemon, SIGCONT);
    ASSERT_TRUE(answered) << "listing waited for the stuck device";
    EXPECT_EQ(listed.get(), "Wait timed out");
    // Once thawed, the delayed entry still starts and ends as usual.
    EXPECT_TRUE(run_until([&] { return events.size() == 2; }, 10s));
}

}  // namespace
