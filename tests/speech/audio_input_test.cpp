#include "speech/audio_input.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "core/encoding.hpp"
#include "core/task.hpp"

namespace {

ns::Bytes bytes(std::initializer_list<int> v) {
    ns::Bytes b;
    for (int x : v) b.push_back(static_cast<std::uint8_t>(x));
    return b;
}

ns::Bytes padded(std::string_view head, std::size_t size) {
    ns::Bytes b(head.begin(), head.end());
    b.resize(size, 0);
    return b;
}

TEST(AudioTest, RecognisesFormatsByTheirFirstBytes) {
    ns::Bytes wav = padded("RIFF", 12);
    // The tag goes to offset 8, past RIFF and its four-byte size field, so it ends at byte 12, the
    // smallest buffer that holds both marks.
    std::memcpy(wav.data() + 8, "WAVE", 4);
    const struct {
        const char* name;
        ns::Content value;
        bool audio;
    } cases[] = {
        {"wav", wav, true},
        {"riff 11 bytes", padded("RIFF", 11), false},
        {"id3", padded("ID3", 4), true},
        {"flac", padded("fLaC", 4), true},
        {"ogg", padded("OggS", 4), true},
        {"mpeg sync FB", bytes({0xFF, 0xFB, 0x90, 0x00}), true},
        {"mpeg sync E0", bytes({0xFF, 0xE0, 0x00, 0x00}), true},
        {"not sync D0", bytes({0xFF, 0xD0, 0x00, 0x00}), false},
        {"three bytes", padded("ID3", 3), false},
        {"text", std::string("RIFF....WAVE"), false},
        {"json", ns::Json::array(), false},
        {"garbage", padded("abcd", 64), false},
    };
    // E0 and D0 bracket the MPEG sync: 0xE0 is 1110 0000, whose top three bits complete eleven set
    // bits, while 0xD0 is 1101 0000 and breaks off at the third. The text case has RIFF and WAVE
    // in the right places but is a string, and only the Bytes alternative counts as audio.
    for (const auto& c : cases) EXPECT_EQ(ns::is_valid_audio_data(c.value), c.audio) << c.name;
}

struct Recorder {
    std::vector<std::pair<ns::Bytes, std::string>> added;
    std::optional<std::int64_t> next = 1;
    // The callback holds a pointer to this Recorder, which must outlive it, and reads next when
    // called, so a later change applies to callbacks already handed out.
    ns::Enqueue enqueue() {
        return [this](ns::Bytes b, std::string t) {
            added.emplace_back(std::move(b), std::move(t));
            return next;
        };
    }
};

TEST(PlayBase64, DataUriAndBareBase64) {
    Recorder r;
    const std::string b64 = ns::base64_encode(ns::to_bytes("ID3 audio"));
    EXPECT_EQ(ns::play_base64_audio(r.enqueue(), "data:audio/mp3;base64," + b64, "label"), 1);
    EXPECT_EQ(ns::play_base64_audio(r.enqueue(), b64), 1);
    // The data ends at the first line feed; characters outside the alphabet are skipped.
    ns::play_base64_audio(r.enqueue(), "data:audio/wav;base64," + b64 + "\nignored");
    // Without the data URI prefix a line feed does not end the data; it is skipped like the spaces
    // and the star.
    ns::play_base64_audio(r.enqueue(), "  " + b64.substr(0, 4) + "*\n" + b64.substr(4));
    ASSERT_EQ(r.added.size(), 4u);
    for (auto& [audio, text] : r.added) EXPECT_EQ(ns::to_string(audio), "ID3 audio");
    EXPECT_EQ(r.added[0].second, "label");
    EXPECT_EQ(r.added[1].second, "");

    // An empty text is enqueued as an empty entry; a full queue answers nothing.
    r.next = std::nullopt;
    EXPECT_EQ(ns::play_base64_audio(r.enqueue(), ""), std::nullopt);
    EXPECT_TRUE(r.added.back().first.empty());
}

TEST(PlayBase64, Failures) {
    Recorder r;
    const struct {
        std::string input;
        std::string error;
    } cases[] = {
        {"data:audio/WAV;base64,AAAA", "不支持的音频格式: WAV"},
        {"data:audio/aac;base64,AAAA", "不支持的音频格式: aac"},
        {"QUJD\nRA", "Incorrect padding"},
        {"QUJDR",
         "Invalid base64-encoded string: number of data characters (5) cannot be 1 more than a multiple of "
         "4"},
    };
    for (const auto& c : cases) {
        try {
            ns::play_base64_audio(r.enqueue(), c.input);
            ADD_FAILURE() << c.input;
        } catch (const ns::Error& e) {
            EXPECT_EQ(std::string(e.what()), c.error);
        }
    }
    EXPECT_TRUE(r.added.empty());
    EXPECT_THROW(ns::play_audio_data(r.enqueue(), {}), ns::Error);
}

TEST(OnMessage, EnqueuesAudioAsATaskAndWarnsOtherwise) {
    ns::asio::io_context io;
    Recorder r;
    ns::TaskGroup tasks(io.get_executor());
    auto handler = ns::make_on_message(tasks, r.enqueue());
    testing::internal::CaptureStdout();
    ns::Content audio = padded("OggS", 10), text = std::string("hello"), junk = bytes({1, 2, 3});
    handler(2, audio);
    EXPECT_TRUE(r.added.empty());  // not before its task runs
    EXPECT_TRUE(std::get<ns::Bytes>(audio).empty()) << "the audio is taken, not copied";
    handler(0, text);
    handler(2, junk);
    EXPECT_EQ(std::get<ns::Bytes>(junk).size(), 3u) << "what is not audio is left alone";
    // The handler's task waits on this context, so the enqueue happens inside run().
    io.run();
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_EQ(r.added.size(), 1u);
    EXPECT_EQ(r.added[0].second, "音频数据流");
    EXPECT_EQ(r.added[0].first, padded("OggS", 10));
    EXPECT_EQ(out, "警告: 接收到的数据不是有效的音频数据\n警告: 接收到的数据不是有效的音频数据\n");
}

}  // namespace
