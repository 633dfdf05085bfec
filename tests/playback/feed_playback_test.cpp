// Entries whose audio arrives while they play (a feed), pause and resume, and the word and
// sentence marks heard as the audio plays.
#include <gtest/gtest.h>

#include "core/audio_feed.hpp"
#include "playback/async_audio_player.hpp"
#include "playback/audio_decoder.hpp"
#include "playback_test_support.hpp"
#include "support/run_until.hpp"

using namespace std::chrono_literals;
using ns::AudioFeed;
using ns::Json;

namespace {

ns::Bytes tone(double seconds, int rate = 8000, int channels = 1, int step = 7) {
    return pbtest::make_wav(pbtest::ramp(static_cast<std::size_t>(seconds * rate) * channels, step), channels,
                            rate);
}

ns::Bytes pcm_of(const ns::Bytes& file) { return pbtest::as_bytes(ns::decode_audio(file).samples); }

class FeedPlayerTest : public ::testing::Test {
protected:
    ns::asio::io_context io;
    ns::asio::thread_pool pool{2};
    std::shared_ptr<pbtest::FakeDevices> devices = std::make_shared<pbtest::FakeDevices>();
    std::shared_ptr<pbtest::FakeOutput> output = std::make_shared<pbtest::FakeOutput>();
    std::unique_ptr<ns::AsyncAudioPlayer> player;
    std::vector<std::string> events;
    struct Heard {
        Json event;
        double played_ms;  // what the device had played when the host was told
    };
    std::vector<Heard> boundaries;
    ns::PlayerPeriods periods{20ms, 10s};

    void make() {
        player = std::make_unique<ns::AsyncAudioPlayer>(io.get_executor(), pool, 20,
                                                        ns::AudioBackend{devices, output}, periods);
        player->on_playback_add = [this](const Json&) { events.push_back("add"); };
        player->on_playback_start = [this](const Json&) { events.push_back("start"); };
        player->on_playback_ended = [this](const Json&) { events.push_back("ended"); };
        player->on_playback_paused = [this](const Json& s) {
            events.push_back("paused " + s["current_task"].dump());
        };
        player->on_playback_resumed = [this](const Json& s) {
            events.push_back("resumed " + s["current_task"].dump());
        };
        player->on_playback_boundary = [this](const Json& e) {
            const auto streams = output->streams();
            boundaries.push_back({e, streams.empty() ? 0.0 : output->played_ms(streams.size() - 1)});
        };
        player->start();
    }
    std::shared_ptr<AudioFeed> feed() { return std::make_shared<AudioFeed>(io.get_executor()); }

    bool run_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 5s) {
        return ns::testing::run_until(io, done, limit);
    }
    void run_for(std::chrono::milliseconds d) {
        const auto end = pbtest::Clock::now() + d;
        run_until([&] { return pbtest::Clock::now() >= end; }, d + 1s);
    }
    std::size_t count(const std::string& name) const {
        return static_cast<std::size_t>(std::count(events.begin(), events.end(), name));
    }
    // Appends the file in pieces of `piece` bytes, a loop turn apart.
    void dribble(AudioFeed& f, const ns::Bytes& file, std::size_t piece) {
        for (std::size_t at = 0; at < file.size(); at += piece) {
            f.append(std::string_view(reinterpret_cast<const char*>(file.data()) + at,
                                      std::min(piece, file.size() - at)));
            run_for(1ms);
        }
    }

    void TearDown() override {
        if (player) {
            testing::internal::CaptureStdout();
            auto stopping = ns::spawn(io.get_executor(), player->stop());
            EXPECT_TRUE(run_until([&] { return stopping.done(); }));
            testing::internal::GetCapturedStdout();
        }
        pool.join();
        io.restart();
        io.run_for(1ms);
    }
};

struct Files {
    pbtest::TempDir dir;
    ns::Bytes mp3_a, mp3_b;
    Files() {
        const std::string d = dir.path.string();
        pbtest::sh("sox -n -r 24000 -c 1 -b 16 " + d + "/a.wav synth 0.4 sine 300");
        pbtest::sh("sox -n -r 24000 -c 1 -b 16 " + d + "/b.wav synth 0.3 sine 500");
        pbtest::sh("lame --quiet -b 48 " + d + "/a.wav " + d + "/a.mp3");
        pbtest::sh("lame --quiet -b 48 " + d + "/b.wav " + d + "/b.mp3");
        mp3_a = pbtest::read_file(dir.path / "a.mp3");
        mp3_b = pbtest::read_file(dir.path / "b.mp3");
    }
};

// Segments fed in small pieces play exactly the PCM of their files, one after the other on one
// stream when their formats agree (no sample between them), on a new stream when they differ.
TEST_F(FeedPlayerTest, FedSegmentsPlayTheirFilesPcmJoinedWithoutExtraSamples) {
    Files files;
    ASSERT_FALSE(HasFailure());
    struct Case {
        const char* name;
        std::vector<ns::Bytes> segments;
        std::size_t piece;
        std::size_t streams;
    };
    const Case cases[] = {
        {"one WAV", {tone(0.5)}, 333, 1},
        {"three WAVs", {tone(0.2), tone(0.3, 8000, 1, 3), tone(0.1, 8000, 1, 11)}, 1000, 1},
        {"two MP3s", {files.mp3_a, files.mp3_b}, 200, 1},
        {"WAV then MP3 at another rate", {tone(0.2), files.mp3_b}, 4096, 2},
        {"a segment of no bytes between two", {tone(0.2), {}, tone(0.1, 8000, 1, 5)}, 700, 1},
    };
    make();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t before = output->streams().size();
        auto f = feed();
        ASSERT_TRUE(player->add_feed(f, c.name));
        ns::Bytes expected;
        for (const auto& seg : c.segments) {
            // A segment of no bytes still exists when it has marks.
            if (seg.empty()) f->add_marks({{"word", "nothing", 0, 0}});
            dribble(*f, seg, c.piece);
            f->end_segment();
            if (seg.empty()) continue;
            const auto pcm = pcm_of(seg);
            expected.insert(expected.end(), pcm.begin(), pcm.end());
        }
        f->finish();
        ASSERT_TRUE(run_until([&] { return f->abandoned(); }));
        const auto streams = output->streams();
        ASSERT_EQ(streams.size() - before, c.streams);
        ns::Bytes got;
        for (std::size_t i = before; i < streams.size(); ++i) {
            got.insert(got.end(), streams[i].data.begin(), streams[i].data.end());
            EXPECT_TRUE(streams[i].closed);
        }
        EXPECT_EQ(got, expected);
    }
    EXPECT_TRUE(run_until([&] { return count("ended") == std::size(cases); }));
}

// Channel counts that do not divide the decoder's block: a read may end inside a frame, and the
// rest of that frame comes with the next one. Whole files and fed ones play every sample.
TEST_F(FeedPlayerTest, EveryChannelCountPlaysWhole) {
    make();
    std::size_t ended = 0;
    for (const int channels : {2, 3, 6, 7}) {
        for (const bool fed : {false, true}) {
            SCOPED_TRACE(std::to_string(channels) + (fed ? " channels, fed" : " channels, whole"));
            const std::size_t before = output->streams().size();
            const auto wav = tone(1.0, 8000, channels);
            if (fed) {
                auto f = feed();
                ASSERT_TRUE(player->add_feed(f, "fed"));
                dribble(*f, wav, 5000);
                f->finish();
            } else {
                ASSERT_TRUE(player->add_audio(wav, "whole"));
            }
            ASSERT_TRUE(run_until([&] { return count("ended") == ended + 1; }));
            ++ended;
            const auto s = output->streams();
            ASSERT_EQ(s.size(), before + 1);
            EXPECT_EQ(s[before].channels, channels);
            EXPECT_EQ(s[before].data, pcm_of(wav));
        }
    }
}

// Audio that stops coming: the stream plays out and stops, then starts again with the next audio,
// nothing lost; the producer's wait for room opens as segments are taken.
TEST_F(FeedPlayerTest, StarvingThenMoreAudio) {
    make();
    auto f = feed();
    int abandoned = 0;
    f->on_abandoned = [&] { ++abandoned; };
    ASSERT_TRUE(player->add_feed(f, "slow"));
    const auto wav = tone(0.3);
    const std::size_t half = wav.size() / 2;
    f->append(std::string_view(reinterpret_cast<const char*>(wav.data()), half));
    ASSERT_TRUE(
        run_until([&] { return !output->streams().empty() && output->streams()[0].data.size() > 0; }));
    run_for(60ms);
    EXPECT_GE(output->streams()[0].finishes, 1);  // stopped while nothing came
    f->append(std::string_view(reinterpret_cast<const char*>(wav.data()) + half, wav.size() - half));
    f->finish();
    ASSERT_TRUE(run_until([&] { return count("ended") == 1; }));
    const auto s = output->streams();
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s[0].data, pcm_of(wav));
    EXPECT_GE(s[0].restarts, 1);
    EXPECT_TRUE(run_until([&] { return abandoned == 1; }));
}

TEST_F(FeedPlayerTest, FailuresPlayWhatArrivedOrLeaveTheQueueAtOnce) {
    make();
    // Playing: what arrived plays, and the entry ends as usual.
    auto playing = feed();
    ASSERT_EQ(player->add_feed(playing, "a"), 1);
    // Waiting behind it with nothing yet: leaves as soon as it fails.
    auto waiting = feed();
    ASSERT_EQ(player->add_feed(waiting, "b"), 2);
    const auto wav = tone(0.2);
    playing->append(std::string_view(reinterpret_cast<const char*>(wav.data()), wav.size() / 2));
    ASSERT_TRUE(run_until([&] { return count("start") == 1; }));
    waiting->fail("boom");
    EXPECT_EQ(player->get_queue_count(), 1u);
    EXPECT_EQ(count("ended"), 1u);
    EXPECT_TRUE(waiting->abandoned());
    playing->fail("boom");
    ASSERT_TRUE(run_until([&] { return count("ended") == 2; }));
    ASSERT_EQ(output->streams().size(), 1u);
    const auto pcm = pcm_of(wav);
    const auto played = output->streams()[0].data;
    EXPECT_EQ(played, ns::Bytes(pcm.begin(), pcm.begin() + static_cast<std::ptrdiff_t>(played.size())));
    EXPECT_GT(played.size(), pcm.size() / 3);
    // A full queue takes no feed and lets go of it.
    player->set_max_queue_size(1);
    auto one = feed(), two = feed();
    ASSERT_TRUE(player->add_feed(one, "c"));
    EXPECT_FALSE(player->add_feed(two, "d"));
    EXPECT_TRUE(two->abandoned());
    player->cancel_audio(player->get_queue_status()["tasks"][0]["task_id"].get<std::int64_t>());
    EXPECT_TRUE(one->abandoned());
}

// Paused, the output plays what it holds and nothing more; resumed, it goes on at the next sample:
// the whole entry's PCM, nothing lost or repeated.
TEST_F(FeedPlayerTest, PauseAndResumeLoseNothing) {
    output->paced = true;
    make();
    EXPECT_FALSE(player->pause());  // nothing plays
    EXPECT_FALSE(player->resume());
    const auto wav = tone(0.6);
    ASSERT_TRUE(player->add_audio(wav, "paused"));
    ASSERT_TRUE(run_until([&] { return output->writes() >= 3; }));
    EXPECT_TRUE(player->pause());
    EXPECT_FALSE(player->pause());
    run_for(30ms);
    const auto writes = output->writes();
    run_for(150ms);
    EXPECT_EQ(output->writes(), writes);  // still
    EXPECT_EQ(count("ended"), 0u);
    EXPECT_TRUE(player->resume());
    EXPECT_FALSE(player->resume());
    ASSERT_TRUE(run_until([&] { return count("ended") == 1; }));
    const auto s = output->streams();
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s[0].data, pcm_of(wav));
    EXPECT_GE(s[0].finishes, 2);
    EXPECT_GE(s[0].restarts, 1);
    EXPECT_EQ(events, (std::vector<std::string>{"add", "start", "paused 1", "resumed 1", "ended"}));
}

TEST_F(FeedPlayerTest, CancelClearAndStopEndAPausedEntry) {
    output->paced = true;
    make();
    for (const char* how : {"cancel", "clear"}) {
        SCOPED_TRACE(how);
        events.clear();
        auto f = feed();
        const auto id = player->add_feed(f, how);
        ASSERT_TRUE(id);
        player->add_audio(tone(0.1), "next");
        const auto wav = tone(1.0);
        f->append(std::string_view(reinterpret_cast<const char*>(wav.data()), wav.size()));
        ASSERT_TRUE(run_until([&] { return count("start") == 1 && output->writes() > 0; }));
        ASSERT_TRUE(player->pause());
        run_for(50ms);
        // The next entry does not start while this one is paused.
        EXPECT_EQ(count("start"), 1u);
        if (std::string(how) == "cancel") {
            EXPECT_TRUE(player->cancel_audio(*id));
        } else {
            auto clearing = ns::spawn(io.get_executor(), player->clear_queue_and_stop_playback());
            ASSERT_TRUE(run_until([&] { return clearing.done(); }));
        }
        EXPECT_TRUE(f->abandoned());
        EXPECT_FALSE(player->paused());
        EXPECT_FALSE(player->resume());
        ASSERT_TRUE(run_until([&] { return count("ended") >= 1 && output->all_closed(); }));
        ASSERT_TRUE(run_until([&] {
            return player->get_queue_count() == 0 && !player->get_queue_status()["current_task"].is_number();
        }));
    }
    // stop() on a paused entry.
    auto f = feed();
    ASSERT_TRUE(player->add_feed(f, "stop"));
    const auto wav = tone(1.0);
    f->append(std::string_view(reinterpret_cast<const char*>(wav.data()), wav.size()));
    ASSERT_TRUE(run_until(
        [&] { return output->writes() > 0 && player->get_queue_status()["current_task"].is_number(); }));
    ASSERT_TRUE(player->pause());
    testing::internal::CaptureStdout();
    auto stopping = ns::spawn(io.get_executor(), player->stop());
    EXPECT_TRUE(run_until([&] { return stopping.done(); }));
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(f->abandoned());
    player.reset();
}

// A stream that stopped (starved, or paused) and then a segment in another format: the old
// stream is not stopped twice, and the new segment plays whole on a stream of its own.
TEST_F(FeedPlayerTest, AStoppedStreamThenASegmentInAnotherFormat) {
    make();
    for (const bool paused : {false, true}) {
        SCOPED_TRACE(paused ? "paused" : "starved");
        const std::size_t before = output->streams().size();
        auto f = feed();
        ASSERT_TRUE(player->add_feed(f, "two formats"));
        const auto first = tone(0.1), second = tone(0.1, 16000);
        f->append(std::string_view(reinterpret_cast<const char*>(first.data()), first.size()));
        f->end_segment();
        ASSERT_TRUE(run_until([&] {
            const auto s = output->streams();
            return s.size() > before && s[before].data.size() == pcm_of(first).size();
        }));
        if (paused) {
            ASSERT_TRUE(player->pause());
        }
        ASSERT_TRUE(run_until([&] { return output->streams()[before].finishes >= 1; }));
        if (paused) {
            ASSERT_TRUE(player->resume());
        }
        f->append(std::string_view(reinterpret_cast<const char*>(second.data()), second.size()));
        f->finish();
        ASSERT_TRUE(run_until([&] { return f->abandoned(); }));
        const auto s = output->streams();
        ASSERT_EQ(s.size(), before + 2);
        EXPECT_EQ(s[before].data, pcm_of(first));
        EXPECT_EQ(s[before + 1].rate, 16000);
        EXPECT_EQ(s[before + 1].data, pcm_of(second));
    }
}

// Paused while its last audio plays out, the entry stays current and holds the queue until it is
// resumed or cancelled; a cancelled entry that is still current does not pause.
TEST_F(FeedPlayerTest, PausedAsItsLastAudioPlaysTheEntryHoldsTheQueue) {
    make();
    for (const char* how : {"resume", "cancel", "stop"}) {
        SCOPED_TRACE(how);
        events.clear();
        output->hold_finish = true;  // its audio plays out only once the pause is in
        const std::size_t before = output->streams().size();
        const auto wav = tone(0.05);
        const auto id = player->add_audio(wav, "last");
        ASSERT_TRUE(id);
        ASSERT_TRUE(player->add_audio(tone(0.05), "next"));
        ASSERT_TRUE(run_until([&] {
            const auto s = output->streams();
            return s.size() > before && s[before].data.size() == pcm_of(wav).size();
        }));
        ASSERT_TRUE(player->pause());
        output->hold_finish = false;
        run_for(100ms);
        EXPECT_EQ(count("start"), 1u);
        EXPECT_EQ(count("ended"), 0u);
        if (std::string(how) == "stop") {
            testing::internal::CaptureStdout();
            auto stopping = ns::spawn(io.get_executor(), player->stop());
            EXPECT_TRUE(run_until([&] { return stopping.done(); }));
            testing::internal::GetCapturedStdout();
            player.reset();
            return;
        }
        if (std::string(how) == "resume") {
            ASSERT_TRUE(player->resume());
        } else {
            ASSERT_TRUE(player->cancel_audio(*id));
            EXPECT_FALSE(player->pause());  // still current for a moment, but going
        }
        ASSERT_TRUE(run_until([&] { return count("ended") == 2; }));
        const std::string paused = "paused " + std::to_string(*id);
        const std::string resumed = "resumed " + std::to_string(*id);
        EXPECT_EQ(events,
                  std::string(how) == "resume"
                      ? (std::vector<std::string>{"add", "add", "start", paused, resumed, "ended", "start",
                                                  "ended"})
                      : (std::vector<std::string>{"add", "add", "start", paused, "ended", "start", "ended"}));
    }
}

// The cap counts played time: neither a pause nor waiting for audio brings the loop's guard
// forward, and the cap's worth of samples is what plays.
TEST_F(FeedPlayerTest, TheCapCountsPlayedTime) {
    periods = {20ms, 300ms};
    output->paced = true;
    make();
    auto f = feed();
    ASSERT_TRUE(player->add_feed(f, "capped"));
    run_for(200ms);  // nothing yet
    const auto wav = tone(1.0);
    f->append(std::string_view(reinterpret_cast<const char*>(wav.data()), wav.size()));
    f->finish();
    ASSERT_TRUE(run_until([&] { return output->writes() >= 2; }));
    ASSERT_TRUE(player->pause());
    run_for(300ms);
    ASSERT_TRUE(player->resume());
    ASSERT_TRUE(run_until([&] { return count("ended") == 1; }));
    const auto s = output->streams();
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s[0].data.size(), 8000u * 3 / 10 * 2);  // 300 ms at 8 kHz mono
    const auto pcm = pcm_of(wav);
    EXPECT_EQ(s[0].data, ns::Bytes(pcm.begin(), pcm.begin() + 4800));
}

// A mark that comes before its audio waits for it: at the entry's start, and at the start of a
// segment that comes after the one before it has played out.
TEST_F(FeedPlayerTest, AMarkBeforeItsAudioWaitsForIt) {
    make();
    auto f = feed();
    ASSERT_TRUE(player->add_feed(f, "marks first"));
    f->add_marks({{"sentence", "First.", 0, 100}});
    run_for(80ms);
    EXPECT_TRUE(boundaries.empty());
    const auto wav = tone(0.1);
    f->append(std::string_view(reinterpret_cast<const char*>(wav.data()), wav.size()));
    f->end_segment();
    ASSERT_TRUE(run_until([&] { return boundaries.size() == 1; }));
    EXPECT_FALSE(output->streams().empty());
    ASSERT_TRUE(run_until([&] { return output->streams()[0].finishes >= 1; }));  // played out
    f->add_marks({{"sentence", "Second.", 0, 100}});
    run_for(80ms);
    EXPECT_EQ(boundaries.size(), 1u);
    f->append(std::string_view(reinterpret_cast<const char*>(wav.data()), wav.size()));
    f->finish();
    ASSERT_TRUE(run_until([&] { return count("ended") == 1; }));
    ASSERT_EQ(boundaries.size(), 2u);
    EXPECT_EQ(boundaries[1].event["offset_ms"], 100);
}

// Marks are told when the device has played up to them (not when written), in order, at their
// segment's start plus their own offset; a late mark at once; marks past the end never.
TEST_F(FeedPlayerTest, BoundariesWhenHeard) {
    output->device_ms = 150;
    make();
    auto f = feed();
    ASSERT_EQ(player->add_feed(f, "marks"), 1);
    f->add_marks({{"sentence", "One.", 0, 400}, {"word", "One", 50, 200}, {"word", "more", 300, 100}});
    const auto first = tone(0.4);
    f->append(std::string_view(reinterpret_cast<const char*>(first.data()), first.size()));
    f->end_segment();
    const auto second = tone(0.3);
    f->add_marks({{"word", "two", 100, 100}, {"word", "never", 5000, 100}});
    f->append(std::string_view(reinterpret_cast<const char*>(second.data()), second.size()));
    ASSERT_TRUE(run_until([&] { return boundaries.size() == 3; }));
    // Late: its time in segment 1 has been played already.
    ASSERT_TRUE(run_until([&] { return output->played_ms(0) > 560; }));
    f->add_marks({{"word", "late", 50, 10}});
    f->finish();
    ASSERT_TRUE(run_until([&] { return count("ended") == 1; }));
    std::vector<std::string> texts;
    std::vector<std::int64_t> offsets;
    for (const auto& b : boundaries) {
        texts.push_back(b.event["text"]);
        offsets.push_back(b.event["offset_ms"]);
        const double early = b.event["offset_ms"].get<double>() - b.played_ms;
        EXPECT_LE(early, 5.0) << b.event.dump();  // never told before it is heard
        if (b.event["text"] != "late") {
            EXPECT_LE(-early, 30.0) << b.event.dump();
        }
    }
    EXPECT_EQ(texts, (std::vector<std::string>{"One.", "One", "more", "two", "late"}));
    EXPECT_EQ(offsets, (std::vector<std::int64_t>{0, 50, 300, 500, 450}));
    EXPECT_EQ(ns::to_wire(boundaries[1].event),
              R"({"task_id": 1, "type": "word", "text": "One", "offset_ms": 50, "duration_ms": 200})");
}

}  // namespace

namespace {

// Where each burst of tone starts in 16-bit mono PCM: the first loud sample after 30 ms of quiet.
std::vector<double> burst_starts_ms(const ns::Bytes& pcm, int rate) {
    std::vector<double> at;
    std::size_t quiet = static_cast<std::size_t>(rate);
    for (std::size_t i = 0; i + 1 < pcm.size(); i += 2) {
        const auto x = static_cast<std::int16_t>(pcm[i] | pcm[i + 1] << 8);
        if (std::abs(x) > 300) {
            if (quiet > static_cast<std::size_t>(rate) * 3 / 100) at.push_back(1000.0 * double(i / 2) / rate);
            quiet = 0;
        } else {
            ++quiet;
        }
    }
    return at;
}

}  // namespace

// MP3 segments, each with a word mark at each of its bursts: every mark's time in the entry is
// where its burst starts in what the output played, give or take the encoder's own delay (lame's
// 576 samples, 24 ms at 24 kHz), which only a tag tells. One decoder per segment, so each
// segment's lead-in goes, at the joins too.
TEST_F(FeedPlayerTest, Mp3MarksLandOnTheirBursts) {
    pbtest::TempDir dir;
    const std::string d = dir.path.string();
    // 100 ms bursts of 1 kHz, 80 ms and 280 ms into 400 ms.
    pbtest::sh("sox -n -r 24000 -c 1 -b 16 " + d +
               "/b.wav synth 0.1 sine 1000 gain -6 pad 0.08 0.02 repeat 1");
    ASSERT_FALSE(HasFatalFailure());
    struct Case {
        const char* name;
        const char* lame;
        double encoder_delay_ms;
        int segments;
    };
    const Case cases[] = {
        {"one untagged", "-b 48", 24, 1},
        {"three untagged", "-b 48", 24, 3},
        {"two tagged", "-b 64", 0, 2},
    };
    make();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        pbtest::sh("lame --quiet " + std::string(c.lame) + " " + d + "/b.wav " + d + "/b.mp3");
        ASSERT_FALSE(HasFatalFailure());
        const ns::Bytes mp3 = pbtest::read_file(dir.path / "b.mp3");
        const std::size_t before = output->streams().size();
        boundaries.clear();
        auto f = feed();
        ASSERT_TRUE(player->add_feed(f, c.name));
        for (int s = 0; s < c.segments; ++s) {
            f->add_marks({{"word", "a", 80, 100}, {"word", "b", 280, 100}});
            dribble(*f, mp3, 500);
            f->end_segment();
        }
        f->finish();
        ASSERT_TRUE(run_until([&] { return f->abandoned(); }));
        const auto streams = output->streams();
        ASSERT_EQ(streams.size() - before, 1u);
        const auto heard = burst_starts_ms(streams.back().data, 24000);
        ASSERT_EQ(heard.size(), 2u * c.segments);
        ASSERT_EQ(boundaries.size(), heard.size());
        for (std::size_t k = 0; k < heard.size(); ++k)
            EXPECT_NEAR(boundaries[k].event["offset_ms"].get<double>() + c.encoder_delay_ms, heard[k], 2.0)
                << "mark " << k;
    }
}
