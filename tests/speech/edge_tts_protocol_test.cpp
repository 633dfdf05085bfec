#include "speech/edge_tts_protocol.hpp"

#include <gtest/gtest.h>

#include <regex>

#include "core/encoding.hpp"
#include "core/errors.hpp"
#include "link/stdout_capture.hpp"
#include "net/net_error.hpp"
#include "speech/edge_tts_client.hpp"
#include "speech/tts_service.hpp"
#include "support/fake_edge.hpp"
#include "support/run_sync.hpp"

using namespace std::chrono_literals;
using namespace ns;
using ns::testing::FakeEdge;
using ns::testing::run_sync;
using ns::testing::ScopedEnv;
using ns::testing::TestCerts;

namespace {

TEST(EdgeProtocol, TokenMatchesTheKnownVectors) {
    EXPECT_EQ(edge::sec_ms_gec(1764000000),
              "BB2B3ADE6A8DD1F3-B07567543B86F99C3539F563D8D3368C59A22CAF50BF1E35F42DA34792F80A76");
    EXPECT_EQ(edge::sec_ms_gec(1732220000),
              "1B4C55B1D5AAEE4F-0F5DDEB6C34360C8D23A756B30427A83F6FDE841D934A701A5AB212BD7929816");
    // The token changes only every five minutes.
    EXPECT_EQ(edge::sec_ms_gec(1764000000 + 299 - (1764000000 + 11644473600) % 300),
              edge::sec_ms_gec(1764000000));
    EXPECT_NE(edge::sec_ms_gec(1764000000 + 300), edge::sec_ms_gec(1764000000));
}

TEST(EdgeProtocol, TimesAndIdentifiers) {
    EXPECT_EQ(edge::x_timestamp(1765572839),
              "Fri Dec 12 2025 20:53:59 GMT+0000 (Coordinated Universal Time)");
    EXPECT_EQ(edge::x_timestamp(0), "Thu Jan 01 1970 00:00:00 GMT+0000 (Coordinated Universal Time)");
    struct Case {
        const char* text;
        std::optional<std::int64_t> unix;
    };
    for (const auto& c : std::initializer_list<Case>{
             {"Tue, 30 Sep 2025 00:35:26 GMT", 1759192526},
             {"30 Sep 2025 00:35:26", 1759192526},
             {"Tue, 30 Sep 2025 02:35:26 +0200", 1759192526},
             {"Sun, 29 Feb 2032 12:00:00 GMT", 1961668800},
             {"Tue, 30 Foo 2025 00:35:26 GMT", std::nullopt},
             {"yesterday", std::nullopt},
             {"", std::nullopt},
         }) {
        EXPECT_EQ(edge::parse_http_date(c.text), c.unix) << c.text;
    }
    EXPECT_TRUE(std::regex_match(edge::connection_id(), std::regex("[0-9a-f]{32}")));
    EXPECT_TRUE(std::regex_match(edge::muid(), std::regex("[0-9A-F]{32}")));
    EXPECT_NE(edge::muid(), edge::muid());
}

TEST(EdgeProtocol, NumbersAndVoiceNames) {
    // The sign is written even for zero, and a missing value counts as zero, so appending a unit
    // gives a signed quantity such as +0Hz.
    EXPECT_EQ(int_to_str(std::nullopt), "+0");
    EXPECT_EQ(int_to_str(0), "+0");
    EXPECT_EQ(int_to_str(15), "+15");
    EXPECT_EQ(int_to_str(-15), "-15");
    EXPECT_EQ(int_to_str(5) + "Hz", "+5Hz");
    EXPECT_EQ(int_to_str(-30) + "%", "-30%");

    const std::string p = "Microsoft Server Speech Text to Speech Voice ";
    EXPECT_EQ(edge::long_voice_name("zh-CN-XiaoyiNeural"), p + "(zh-CN, XiaoyiNeural)");
    // The locale runs up to the last dash, so the extra region part stays left of the comma.
    EXPECT_EQ(edge::long_voice_name("zh-CN-liaoning-XiaobeiNeural"), p + "(zh-CN-liaoning, XiaobeiNeural)");
    EXPECT_EQ(edge::long_voice_name(p + "(iu-Cans-CA, SiqiniqNeural)"), p + "(iu-Cans-CA, SiqiniqNeural)");
    // The first name is refused in short form although its long form above passes unchanged. The
    // last one ends in Neural but carries a quote and markup, which would break out of the quoted
    // name attribute in the SSML.
    for (const char* bad : {"iu-Cans-CA-SiqiniqNeural", "Xiaoyi", "", "zh-CN-X'/><voice name='yNeural"})
        EXPECT_THROW(edge::long_voice_name(bad), Error) << bad;
}

TEST(EdgeProtocol, MessagesAreByteExact) {
    const std::string ts = "Fri Dec 12 2025 20:53:59 GMT+0000 (Coordinated Universal Time)";
    EXPECT_EQ(edge::speech_config_message(ts),
              "X-Timestamp:" + ts +
                  "\r\nContent-Type:application/json; charset=utf-8\r\nPath:speech.config\r\n\r\n"
                  "{\"context\":{\"synthesis\":{\"audio\":{\"metadataoptions\":{\"sentenceBoundaryEnabled\":"
                  "\"false\","
                  "\"wordBoundaryEnabled\":\"true\"},\"outputFormat\":\"audio-24khz-48kbitrate-mono-mp3\"}}}"
                  "}\r\n");
    EXPECT_EQ(edge::ssml_message("abc", ts, "V", "+1%", "-2%", "+3Hz", "a &amp; b"),
              "X-RequestId:abc\r\nContent-Type:application/ssml+xml\r\nX-Timestamp:" + ts +
                  "Z\r\nPath:ssml\r\n\r\n<speak version='1.0' xmlns='http://www.w3.org/2001/10/synthesis' "
                  "xml:lang='en-US'><voice name='V'><prosody pitch='+3Hz' rate='+1%' volume='-2%'>a &amp; b"
                  "</prosody></voice></speak>");
    EXPECT_EQ(edge::clean_and_escape(std::string("a\x01\x0b\x1f\t\n\r<&>", 10)), "a   \t\n\r&lt;&amp;&gt;");
}

TEST(EdgeProtocol, SplitterKeepsPiecesWhole) {
    const std::string han = "汉";   // 3 bytes
    const std::string emoji = "😀";  // 4 bytes
    struct Case {
        const char* name;
        std::string text;
        std::size_t limit;
        std::vector<std::string> pieces;
    };
    const Case cases[] = {
        {"short text is one trimmed piece", "  hello  ", 10, {"hello"}},
        {"split at the last space", "aaaa bbbb cccc", 10, {"aaaa bbbb", "cccc"}},
        {"line break wins over space", "aa bb\ncc dd", 9, {"aa bb", "cc dd"}},
        {"CJK without spaces at a character boundary", han + han + han + han, 10, {han + han + han, han}},
        {"CJK sentence end", "一二。三四五", 12, {"一二。", "三四五"}},
        {"4-byte sequence at the boundary", "ab" + emoji + emoji, 9, {"ab" + emoji, emoji}},
        {"entity at the boundary", "abcdefg&amp;h", 10, {"abcdefg", "&amp;h"}},
        {"entity right after a space", "a &amp;&lt;bcdefgh", 9, {"a", "&amp;&lt;", "bcdefgh"}},
        {"blank pieces vanish", std::string(12, ' ') + "x", 5, {"x"}},
    };
    for (const auto& c : cases) EXPECT_EQ(edge::split_text(c.text, c.limit), c.pieces) << c.name;

    // At the real limit: 18000 bytes of Chinese become pieces of at most 4096 bytes that join back.
    std::string chinese;
    while (chinese.size() < 18000) chinese += "我们一起说话";
    const auto pieces = edge::split_text(chinese);
    ASSERT_GT(pieces.size(), 4u);
    std::string joined;
    for (const auto& p : pieces) {
        EXPECT_LE(p.size(), edge::kMaxPieceBytes);
        EXPECT_TRUE(is_valid_utf8(p));
        joined += p;
    }
    EXPECT_EQ(joined, chinese);
}

TEST(EdgeProtocol, BinaryFramesAndTextPaths) {
    auto frame = [](const std::string& headers, const std::string& audio) {
        std::string f;
        f += static_cast<char>(headers.size() >> 8);
        f += static_cast<char>(headers.size() & 0xFF);
        return f + headers + audio;
    };
    const std::string audio_headers =
        "X-RequestId:1\r\nContent-Type:audio/mpeg\r\nX-StreamId:2\r\nPath:audio\r\n";
    EXPECT_EQ(edge::binary_frame_audio(frame(audio_headers, "MP3")), "MP3");
    EXPECT_EQ(edge::binary_frame_audio(frame("X-RequestId:1\r\nPath:audio\r\n", "")), "");
    struct Bad {
        const char* name;
        std::string frame;
    };
    for (const auto& b : std::initializer_list<Bad>{
             {"one byte", std::string(1, '\0')},
             {"header longer than frame", std::string("\x00\x10Path:audio", 12)},
             {"other path", frame("Path:video\r\nContent-Type:audio/mpeg\r\n", "x")},
             {"other type", frame("Path:audio\r\nContent-Type:audio/webm\r\n", "x")},
             {"payload without type", frame("Path:audio\r\n", "x")},
             {"mpeg without payload", frame(audio_headers, "")},
         }) {
        EXPECT_THROW(edge::binary_frame_audio(b.frame), Error) << b.name;
    }
    EXPECT_EQ(
        edge::text_frame_path("X-RequestId:1\r\nContent-Type:application/json\r\nPath:turn.end\r\n\r\n{}"),
        "turn.end");
    EXPECT_EQ(edge::text_frame_path("garbage"), "");
}

TEST(EdgeProtocol, VoiceFilterMatchesEveryGivenKeyExactly) {
    const Json voices = edge::with_languages(Json::parse(R"([
        {"ShortName": "zh-CN-XiaoyiNeural", "Gender": "Female", "Locale": "zh-CN"},
        {"ShortName": "zh-CN-liaoning-XiaobeiNeural", "Gender": "Female", "Locale": "zh-CN-liaoning"},
        {"ShortName": "en-US-GuyNeural", "Gender": "Male", "Locale": "en-US"}])"));
    auto names = [&](const char* criteria) {
        std::vector<std::string> out;
        for (const auto& v : edge::filter_voices(voices, Json::parse(criteria)))
            out.push_back(v["ShortName"]);
        return out;
    };
    EXPECT_EQ(voices[1]["Language"], "zh");
    EXPECT_EQ(names("{}").size(), 3u);
    EXPECT_EQ(names(R"({"Language": "zh"})"),
              (std::vector<std::string>{"zh-CN-XiaoyiNeural", "zh-CN-liaoning-XiaobeiNeural"}));
    EXPECT_EQ(names(R"({"Language": "zh", "Locale": "zh-CN"})"),
              (std::vector<std::string>{"zh-CN-XiaoyiNeural"}));
    EXPECT_TRUE(names(R"({"Gender": "female"})").empty());
    EXPECT_TRUE(names(R"({"Missing": "x"})").empty());
    EXPECT_THROW(edge::with_languages(Json::object()), Error);
}

TEST(EdgeVersion, DigitsAndDotsWithAMajorNumberOnly) {
    EXPECT_EQ(edge::ClientVersion().full(), "143.0.3650.75");
    EXPECT_EQ(edge::ClientVersion().major(), "143");
    struct Case {
        const char* text;
        const char* major;  // nullptr: refused
    };
    for (const auto& c : std::initializer_list<Case>{
             {"143.0.3650.75", "143"},
             {"150.0.3200.10", "150"},
             {"99", "99"},
             {"1234567890.0", "1234567890"},
             {"", nullptr},
             {"latest", nullptr},
             {"v150.0.3200.10", nullptr},
             {"150.0.3200.10 ", nullptr},
             {" 150", nullptr},
             {"150.0.x.10", nullptr},
             {".150", nullptr},
             {"150.", nullptr},
             {"150..10", nullptr},
             {"1.2.3.4.5", nullptr},
             {"-150", nullptr},
             {"150\r\nX-Injected: 1", nullptr},
             {"12345678901.0", nullptr},
         }) {
        const auto v = edge::ClientVersion::parse(c.text);
        ASSERT_EQ(v.has_value(), c.major != nullptr) << c.text;
        if (!v) continue;
        EXPECT_EQ(v->full(), c.text);
        EXPECT_EQ(v->major(), c.major);
    }
    const auto v = edge::ClientVersion::parse("150.0.3200.10");
    EXPECT_EQ(v->sec_ms_gec_version(), "2-150.0.3200.10");
    EXPECT_EQ(
        v->user_agent(),
        "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/150.0.0.0 "
        "Safari/537.36 Edg/150.0.0.0");
    EXPECT_EQ(v->sec_ch_ua(), R"(" Not;A Brand";v="99", "Microsoft Edge";v="150", "Chromium";v="150")");
}

TEST(EdgeVersion, ReadAtStartAndAMalformedOneRefusedForTheDefault) {
    const std::string refused =
        "\" is not a version like 143.0.3650.75 (digits and dots); using 143.0.3650.75";
    struct Case {
        std::optional<std::string> value;
        const char* full;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {std::nullopt, "143.0.3650.75", {}},
        {"150.0.3200.10", "150.0.3200.10", {}},
        {"latest", "143.0.3650.75", {"EDGE_TTS_CHROMIUM_VERSION \"latest" + refused}},
        {"", "143.0.3650.75", {"EDGE_TTS_CHROMIUM_VERSION \"" + refused}},
        // Shown on one line whatever it holds, and cut short.
        {"150\n\x01é", "143.0.3650.75", {"EDGE_TTS_CHROMIUM_VERSION \"150??é" + refused}},
        {std::string(45, '7') + "x",
         "143.0.3650.75",
         {"EDGE_TTS_CHROMIUM_VERSION \"" + std::string(40, '7') + "..." + refused}},
    };
    for (const auto& c : cases) {
        ScopedEnv env("EDGE_TTS_CHROMIUM_VERSION", c.value);
        test::StdoutCapture out;
        const auto s = TtsSettings::from_environment();
        EXPECT_EQ(out.lines(), c.lines) << c.value.value_or("<unset>");
        EXPECT_EQ(s.edge_version.full(), c.full) << c.value.value_or("<unset>");
    }
}

struct EdgeClientTest : ::testing::Test {
    ScopedEnv trust{"SSL_CERT_FILE", TestCerts::get().ca};

    // One synthesis and one voice list; the failure's text, or "" when both went through.
    static std::string use(EdgeTtsClient& client) {
        try {
            run_sync(client.stream("hello", "zh-CN-XiaoyiNeural", "+0%", "+0%", "+0Hz", 5s, 5s,
                                   [](std::string_view) {}));
        } catch (const std::exception& e) {
            return e.what();
        }
        try {
            run_sync(client.list_voices());
        } catch (const std::exception& e) {
            return e.what();
        }
        return "";
    }
};

TEST_F(EdgeClientTest, EveryHeaderCarriesTheVersion) {
    struct Case {
        const char* name;
        std::string client, service;  // the versions presented and expected; "" for the default
        std::vector<std::string> problems;
    };
    const Case cases[] = {
        {"the default", "", "", {}},
        {"a configured one", "150.0.3200.10", "150.0.3200.10", {}},
        // The fake's checks themselves: a client still on the default is told apart from a newer one.
        {"the default where a newer one is expected",
         "",
         "150.0.3200.10",
         {"Sec-MS-GEC-Version 2-143.0.3650.75",
          "User-Agent Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
          "Chrome/143.0.0.0 Safari/537.36 Edg/143.0.0.0",
          "voices Sec-MS-GEC-Version 2-143.0.3650.75",
          R"(voices Sec-CH-UA " Not;A Brand";v="99", "Microsoft Edge";v="143", "Chromium";v="143")",
          "voices User-Agent Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like "
          "Gecko) "
          "Chrome/143.0.0.0 Safari/537.36 Edg/143.0.0.0"}},
    };
    for (const auto& c : cases) {
        auto edge = c.service.empty() ? std::make_unique<FakeEdge>() : std::make_unique<FakeEdge>(c.service);
        EdgeTtsClient client(
            edge->wss_url(), edge->voices_url(),
            c.client.empty() ? edge::ClientVersion() : *edge::ClientVersion::parse(c.client));
        EXPECT_EQ(use(client), "") << c.name;
        EXPECT_EQ(edge->requests().size(), 1u) << c.name;
        EXPECT_EQ(edge->voice_list_requests(), 1) << c.name;
        EXPECT_EQ(edge->problems(), c.problems) << c.name;
    }
}

TEST_F(EdgeClientTest, RefusalThatOutlastsTheClockCorrectionBlamesTheVersion) {
    FakeEdge edge("150.0.3200.10");
    edge.mode = FakeEdge::Mode::reject_every_403;
    EdgeTtsClient client(edge.wss_url(), edge.voices_url(), *edge::ClientVersion::parse("150.0.3200.10"));
    const std::string blame =
        " (refused again after correcting the clock: the Edge version 150.0.3200.10 may be outdated; set "
        "EDGE_TTS_CHROMIUM_VERSION to a current one)";
    try {
        run_sync(client.stream("hello", "zh-CN-XiaoyiNeural", "+0%", "+0%", "+0Hz", 5s, 5s,
                               [](std::string_view) {}));
        ADD_FAILURE() << "synthesis went through";
    } catch (const net::NetError& e) {
        EXPECT_EQ(std::string(e.what()), "Server rejected WebSocket connection: HTTP 403" + blame);
        EXPECT_EQ(e.status(), 403);  // still the refusal it was, for callers that look at the status
    }
    EXPECT_EQ(edge.connections(), 2);  // the first try and the one retry

    try {
        run_sync(client.list_voices());
        ADD_FAILURE() << "voice list went through";
    } catch (const Error& e) {
        EXPECT_EQ(std::string(e.what()), "Voice list request failed: 403" + blame);
    }
    EXPECT_EQ(edge.voice_list_requests(), 2);
    EXPECT_EQ(edge.problems(), std::vector<std::string>{});
}

}  // namespace

namespace {

// What a sink saw, in order: "audio N" for a chunk of N bytes, "mark TEXT@OFFSET+DURATION", "end".
struct SinkLog {
    std::vector<std::string> events;
    AudioSink sink() {
        AudioSink s(
            [this](std::string_view chunk) { events.push_back("audio " + std::to_string(chunk.size())); });
        s.marks = [this](std::vector<SpeechMark> marks) {
            for (const auto& m : marks)
                events.push_back("mark " + m.type + " " + m.text + "@" + std::to_string(m.offset_ms) + "+" +
                                 std::to_string(m.duration_ms));
        };
        s.piece_end = [this] { events.push_back("end"); };
        return s;
    }
};

TEST_F(EdgeClientTest, MarksAndEndOfEachPieceFromTheServiceMetadata) {
    FakeEdge edge;
    edge.word_metadata = true;
    edge.audio_bytes = 6000;  // one second at the service's rate
    edge.frame_bytes = 2000;
    edge.extra_metadata = {"{not json", R"({"Metadata":[{"Type":"WordBoundary","Data":{}}]})"};
    EdgeTtsClient client(edge.wss_url(), edge.voices_url());
    // Two pieces: the second starts after the last line break within the first 4096 bytes.
    const std::string first = "a&b c d", second(4090, 'x');
    SinkLog log;
    run_sync(
        client.stream(first + "\n" + second, "zh-CN-XiaoyiNeural", "+0%", "+0%", "+0Hz", 5s, 5s, log.sink()));
    // Words are spread over the audio by their place in the escaped text ("a&amp;b c d"), each sent
    // before the frame (333 ms) that holds its first audio; the text comes back un-escaped.
    std::vector<std::string> want = {
        "mark word a&b@0+636", "audio 2000", "audio 2000", "mark word c@727+91",
        "mark word d@909+91",  "audio 2000", "end",        "mark word " + second + "@0+1000"};
    for (int i = 0; i < 3; ++i) want.push_back("audio 2000");
    want.push_back("end");
    EXPECT_EQ(log.events, want);
    EXPECT_EQ(edge.problems(), std::vector<std::string>{});
}

}  // namespace
