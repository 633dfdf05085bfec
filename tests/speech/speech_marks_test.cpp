#include "speech/speech_marks.hpp"

#include <gtest/gtest.h>

#include "speech/edge_tts_protocol.hpp"

using namespace ns;

namespace {

// `n` frames of one header, each padded out to the length the header gives.
std::string frames(const std::string& header, std::size_t length, int n, const std::string& inside = "") {
    std::string frame = header + inside;
    frame.resize(length, '\0');
    std::string out;
    for (int i = 0; i < n; ++i) out += frame;
    return out;
}

std::string le32(std::uint32_t v) {
    return {static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
            static_cast<char>(v >> 24)};
}

std::string wav(std::uint32_t rate, std::uint16_t channels, std::uint32_t data_bytes,
                std::uint32_t said_size) {
    const std::uint16_t align = static_cast<std::uint16_t>(channels * 2);
    std::string h = "RIFF" + le32(36 + data_bytes) + "WAVE" + "fmt " + le32(16);
    h += std::string("\x01\x00", 2) + static_cast<char>(channels) + '\0' + le32(rate) + le32(rate * align) +
         static_cast<char>(align) + '\0' + std::string("\x10\x00", 2);
    // A chunk the reader must step over, as encoders write them.
    h += "LIST" + le32(4) + "INFO";
    return h + "data" + le32(said_size) + std::string(data_bytes, '\0');
}

TEST(AudioDuration, FromFrameHeadersAndWavData) {
    const std::string mpeg2 = "\xFF\xF3\x64\xC4";   // MPEG-2 Layer III, 48 kbit/s, 24 kHz, mono: 144 bytes
    const std::string mpeg1 = "\xFF\xFB\x90\x64";   // MPEG-1 Layer III, 128 kbit/s, 44.1 kHz: 417 bytes
    const std::string mpeg25 = "\xFF\xE3\x18\xC4";  // MPEG-2.5 Layer III, 8 kbit/s, 8 kHz: 72 bytes
    const std::string padded = "\xFF\xFB\x92\x64";  // the same MPEG-1 with a padding byte: 418 bytes
    const std::string layer2 = "\xFF\xFD\x84\x04";  // MPEG-1 Layer II, 128 kbit/s, 48 kHz: 384 bytes
    const std::string id3 = std::string("ID3\x04\x00\x00\x00\x00\x01\x00", 10) + std::string(128, 'x');
    const struct Case {
        const char* name;
        std::string bytes;
        std::optional<std::int64_t> us;
    } cases[] = {
        {"the online service's frames", frames(mpeg2, 144, 50), 50 * 24000},
        {"MPEG-1", frames(mpeg1, 417, 10), 10 * 1152 * 1000000LL / 44100},
        {"padded frames are a byte longer", frames(padded, 418, 10), 10 * 1152 * 1000000LL / 44100},
        {"MPEG-2.5", frames(mpeg25, 72, 3), 3 * 72000},
        {"Layer II", frames(layer2, 384, 4), 4 * 24000},
        {"after an ID3v2 tag", id3 + frames(mpeg2, 144, 5), 5 * 24000},
        {"an encoder's Info frame holds no audio",
         frames(mpeg2, 144, 1, std::string(9, '\0') + "Info") + frames(mpeg2, 144, 5), 5 * 24000},
        {"junk before the first frame", "junk" + frames(mpeg2, 144, 2), 2 * 24000},
        {"a frame cut short still plays what it holds", frames(mpeg2, 144, 2).substr(0, 200), 2 * 24000},
        {"WAV by its data size", wav(24000, 1, 48000, 48000), 1000000},
        {"stereo WAV", wav(44100, 2, 44100 * 4 / 2, 44100 * 4 / 2), 500000},
        {"a streamed WAV's unknown size counts what is there", wav(24000, 1, 24000, 0xFFFFFFFF), 500000},
        {"a WAV without its fmt chunk", "RIFF" + le32(4) + "WAVEdata" + le32(10) + std::string(10, 0),
         std::nullopt},
        {"not audio", "MP3[hello]MP3[hello]", std::nullopt},
        {"nothing", "", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(audio_duration_us(c.bytes), c.us) << c.name;
}

TEST(SpeechMarks, TextFormRoundTripsAndRefusesWhatIsNotMarks) {
    const std::vector<SpeechMark> marks = {{"word", "你好", 100, 250}, {"sentence", "a \"b\"", 0, 1200}};
    const std::string text = marks_to_text(marks);
    EXPECT_EQ(text, R"([{"type":"word","text":"\u4f60\u597d","offset_ms":100,"duration_ms":250},)"
                    R"({"type":"sentence","text":"a \"b\"","offset_ms":0,"duration_ms":1200}])");
    EXPECT_EQ(marks_from_text(text), marks);
    EXPECT_EQ(marks_from_text("[]"), std::vector<SpeechMark>{});
    for (const char* bad :
         {"", "{}", "[1]", R"([{"type":"char","text":"a","offset_ms":0,"duration_ms":0}])",
          R"([{"type":"word","text":"a","offset_ms":-1,"duration_ms":0}])",
          R"([{"type":"word","text":"a","offset_ms":1.5,"duration_ms":0}])",
          R"([{"type":"word","offset_ms":0,"duration_ms":0}])", "[{\"type\":",
          // So large that moving it past the pieces before it would overflow.
          R"([{"type":"word","text":"a","offset_ms":9223372036854775807,"duration_ms":0}])",
          R"([{"type":"word","text":"a","offset_ms":0,"duration_ms":9223372036854775000}])"})
        EXPECT_EQ(marks_from_text(bad), std::nullopt) << bad;
}

TEST(EdgeProtocol, MetadataMarks) {
    const std::string head =
        "X-RequestId:abc\r\nContent-Type:application/json; charset=utf-8\r\nPath:audio.metadata\r\n\r\n";
    const auto word = [](const char* type, const char* offset, const char* duration, const char* text) {
        return std::string(R"({"Type":")") + type + R"(","Data":{"Offset":)" + offset + R"(,"Duration":)" +
               duration + R"(,"text":{"Text":")" + text + R"(","Length":3,"BoundaryType":"x"}}})";
    };
    const struct Case {
        const char* name;
        std::string body;
        std::vector<SpeechMark> marks;
    } cases[] = {
        {"a word, ticks to ms",
         R"({"Metadata":[)" + word("WordBoundary", "1000000", "3250000", "Hi") + "]}",
         {{"word", "Hi", 100, 325}}},
        {"rounded to the nearest ms",
         R"({"Metadata":[)" + word("WordBoundary", "14999", "15000", "a") + "]}",
         {{"word", "a", 1, 2}}},
        {"a sentence and the entities",
         R"({"Metadata":[)" + word("SentenceBoundary", "0", "10", "a &amp;lt; &lt;b&gt;") + "]}",
         {{"sentence", "a &lt; <b>", 0, 0}}},
        {"SessionEnd left out",
         R"({"Metadata":[{"Type":"SessionEnd","Data":{"Offset":5}},)" + word("WordBoundary", "0", "0", "x") +
             "]}",
         {{"word", "x", 0, 0}}},
        {"a malformed entry left out, the others kept",
         R"({"Metadata":[)" + word("WordBoundary", "\"1\"", "0", "bad") + "," +
             word("WordBoundary", "-5", "0", "neg") + "," + word("WordBoundary", "20000", "0", "ok") + "]}",
         {{"word", "ok", 2, 0}}},
        {"the largest offset rounds without overflowing",
         R"({"Metadata":[)" + word("WordBoundary", "9223372036854775807", "9223372036854775807", "far") +
             "]}",
         {{"word", "far", 922337203685478, 922337203685478}}},
        {"empty", R"({"Metadata":[]})", {}},
        {"not JSON", "{\"Metadata\":[", {}},
        {"not a list", R"({"Metadata":{}})", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(edge::metadata_marks(head + c.body), c.marks) << c.name;
    EXPECT_EQ(edge::metadata_marks("no body"), std::vector<SpeechMark>{});
}

}  // namespace
