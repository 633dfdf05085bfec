#include "playback/audio_decoder.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "playback_test_support.hpp"
#include "speech/speech_marks.hpp"

// libsndfile 1.2.0 leaks libvorbis's header state when an Ogg file ends inside its headers.
extern "C" const char* __lsan_default_suppressions() { return "leak:vorbis_info_init\n"; }

namespace {

using pbtest::sh;

// Files made once by the real encoders from one 1-second stereo source at 22050 Hz.
class AudioDecoderTest : public ::testing::Test {
protected:
    // Static because gtest builds a new fixture object for each test, while these files are made
    // once per suite.
    static inline std::unique_ptr<pbtest::TempDir> dir;
    static inline std::vector<std::int16_t> source;  // the source's own samples

    static void SetUpTestSuite() {
        dir = std::make_unique<pbtest::TempDir>();
        const std::string d = dir->path.string();
        const std::string cmds[] = {
            "sox -n -r 22050 -c 2 -b 16 " + d + "/src.wav synth 1.0 sine 440 sine 660 gain -3",
            "sox " + d + "/src.wav -t raw " + d + "/src.raw",
            "sox " + d + "/src.wav -e floating-point -b 32 " + d + "/float.wav",
            "flac -s -o " + d + "/src.flac " + d + "/src.wav",
            "oggenc -Q -o " + d + "/src.ogg " + d + "/src.wav",
            "lame --quiet -b 128 " + d + "/src.wav " + d + "/cbr.mp3",
            "lame --quiet -V 4 --add-id3v2 --tt Title --ta Artist " + d + "/src.wav " + d + "/vbr_id3.mp3",
            "lame --quiet -V 4 -t " + d + "/src.wav " + d + "/vbr_noxing.mp3",
            "sox -n -r 16000 -c 1 -b 16 " + d + "/mono.wav synth 0.5 sine 300",
            "lame --quiet -b 32 " + d + "/mono.wav " + d + "/mono.mp3",
            "sox " + d + "/src.wav -b 24 " + d + "/s24.wav",
            "sox " + d + "/src.wav -b 32 " + d + "/s32.wav",
            "sox " + d + "/src.wav -b 8 -D " + d + "/u8.wav",
            "sox " + d + "/src.wav -e floating-point -b 64 " + d + "/double.wav",
            "sox " + d + "/src.wav -e ima-adpcm " + d + "/ima.wav",
        };
        for (const auto& c : cmds) {
            sh(c);
            if (::testing::Test::HasFatalFailure()) return;
        }
        const auto raw = pbtest::read_file(dir->path / "src.raw");
        source.resize(raw.size() / 2);
        std::memcpy(source.data(), raw.data(), raw.size());
    }
    static void TearDownTestSuite() { dir.reset(); }

    static ns::Bytes file(const std::string& name) { return pbtest::read_file(dir->path / name); }

    // Squares are summed as double, so loud samples cannot overflow. Dividing by at least 1 makes
    // an empty vector give 0 instead of 0/0.
    static double rms(const std::vector<std::int16_t>& s) {
        double sum = 0;
        for (auto x : s) sum += double(x) * x;
        return std::sqrt(sum / std::max<std::size_t>(s.size(), 1));
    }
};

TEST_F(AudioDecoderTest, LosslessFormatsGiveTheSourceSamples) {
    for (const char* name : {"src.wav", "src.flac"}) {
        const auto out = ns::decode_audio(file(name));
        EXPECT_EQ(out.channels, 2) << name;
        EXPECT_EQ(out.sample_rate, 22050) << name;
        EXPECT_EQ(out.samples, source) << name;
    }
    const auto f = ns::decode_audio(file("float.wav"));
    // Must be an ASSERT: the loop below indexes both vectors up to source.size().
    ASSERT_EQ(f.samples.size(), source.size());
    // The trip through 32-bit float may round a sample to its neighbour, hence the tolerance of 1.
    for (std::size_t i = 0; i < source.size(); ++i) ASSERT_NEAR(f.samples[i], source[i], 1) << i;
}

TEST_F(AudioDecoderTest, FloatBeyondFullScaleIsClippedNotWrapped) {
    const auto out =
        ns::decode_audio(pbtest::make_float_wav({1.5f, -1.5f, 0.5f, -0.25f, 1.0f, -1.0f}, 1, 8000));
    EXPECT_EQ(out.samples, (std::vector<std::int16_t>{32767, -32768, 16384, -8192, 32767, -32768}));
}

TEST_F(AudioDecoderTest, LossyFormatsKeepFormatLengthAndLevel) {
    struct Case {
        const char* name;
        int channels, rate;
        std::size_t frames;
    };
    // MP3 without the encoder's info frame cannot drop the encoder delay and padding.
    const Case cases[] = {{"src.ogg", 2, 22050, 22050},
                          {"cbr.mp3", 2, 22050, 22050},
                          {"vbr_id3.mp3", 2, 22050, 22050},
                          {"vbr_noxing.mp3", 2, 22050, 22050},
                          {"mono.mp3", 1, 16000, 8000}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto out = ns::decode_audio(file(c.name));
        EXPECT_EQ(out.channels, c.channels);
        EXPECT_EQ(out.sample_rate, c.rate);
        EXPECT_GE(out.frames(), c.frames);
        EXPECT_LE(out.frames(), c.frames + 3 * 1152);
        if (c.channels == 2) {
            EXPECT_NEAR(rms(out.samples), rms(source), rms(source) * 0.1);
        }
    }
}

// The player reads piece by piece: any read size, splitting frames across calls, gives the same
// samples as the whole decoding.
TEST_F(AudioDecoderTest, ReadingInPiecesOfAnySizeGivesTheSameSamples) {
    for (const char* name : {"src.wav", "float.wav", "src.flac", "src.ogg", "vbr_id3.mp3", "mono.mp3"}) {
        const auto data = file(name);
        const auto whole = ns::decode_audio(data).samples;
        for (std::size_t piece :
             {std::size_t{1}, std::size_t{3}, std::size_t{1000}, ns::kDecodeBlockSamples + 1}) {
            ns::AudioDecoder d(data.data(), data.size());
            std::vector<std::int16_t> got, buf(piece);
            while (const std::size_t n = d.read(buf.data(), piece))
                got.insert(got.end(), buf.begin(), buf.begin() + n);
            EXPECT_EQ(d.read(buf.data(), piece), 0u) << name;  // the end stays the end
            EXPECT_EQ(got, whole) << name << " in pieces of " << piece;
        }
    }
}

// Every integer and float width of WAV gives the source's samples as libsndfile reads them as
// 16-bit (integers keep their top 16 bits); 8-bit is the source within its quantisation.
TEST_F(AudioDecoderTest, WavOfEveryWidthGivesTheSourceSamples) {
    for (const char* name : {"s24.wav", "s32.wav", "double.wav"}) {
        const auto out = ns::decode_audio(file(name));
        ASSERT_EQ(out.samples.size(), source.size()) << name;
        for (std::size_t i = 0; i < source.size(); ++i)
            ASSERT_NEAR(out.samples[i], source[i], 1) << name << i;
    }
    const auto u8 = ns::decode_audio(file("u8.wav"));
    ASSERT_EQ(u8.samples.size(), source.size());
    for (std::size_t i = 0; i < source.size(); ++i) ASSERT_NEAR(u8.samples[i], source[i], 256) << i;
}

// Bytes fed in pieces of any size (as they arrive from a speech server) decode to exactly the
// samples of the whole file: WAV and MP3 as they come, the others once whole.
TEST_F(AudioDecoderTest, FedInPiecesGivesTheSameSamplesAsTheWholeFile) {
    for (const char* name : {"src.wav", "float.wav", "s24.wav", "u8.wav", "double.wav", "ima.wav", "src.flac",
                             "src.ogg", "cbr.mp3", "vbr_id3.mp3", "vbr_noxing.mp3", "mono.mp3"}) {
        const auto data = file(name);
        const auto whole = ns::decode_audio(data);
        for (std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{1000}, std::size_t{65536}}) {
            SCOPED_TRACE(std::string(name) + " in pieces of " + std::to_string(piece));
            ns::AudioDecoder d;
            std::vector<std::int16_t> got, buf(777);
            std::size_t at = 0;
            while (!d.finished()) {
                const std::size_t n = d.read(buf.data(), buf.size());
                got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
                if (n > 0 || !d.wants_input()) continue;
                ASSERT_LT(at, data.size() + 1);
                const std::size_t k = std::min(piece, data.size() - at);
                d.feed(data.data() + at, k);
                at += k;
                if (at == data.size()) d.end();
            }
            EXPECT_EQ(got, whole.samples);
            EXPECT_EQ(d.channels(), whole.channels);
            EXPECT_EQ(d.sample_rate(), whole.sample_rate);
        }
    }
}

// WAV and MP3 give samples before their file is whole; a WAV whose header does not know its length
// plays to the end of its bytes.
TEST_F(AudioDecoderTest, StreamedFormatsDecodeBeforeTheirEnd) {
    auto unknown_length = file("src.wav");
    for (int i = 0; i < 4; ++i) unknown_length[40 + i] = 0xFF;
    for (const auto& [name, data] :
         {std::pair{"src.wav", file("src.wav")}, std::pair{"cbr.mp3", file("cbr.mp3")},
          std::pair{"unknown length", unknown_length}}) {
        SCOPED_TRACE(name);
        ns::AudioDecoder d;
        d.feed(data.data(), data.size() / 2);
        std::vector<std::int16_t> buf(1000);
        std::size_t early = 0;
        while (const std::size_t n = d.read(buf.data(), buf.size())) early += n;
        EXPECT_GT(early, source.size() / 4);
        EXPECT_TRUE(d.wants_input());
        EXPECT_EQ(d.channels(), 2);
        d.feed(data.data() + data.size() / 2, data.size() - data.size() / 2);
        d.end();
        std::size_t total = early;
        while (const std::size_t n = d.read(buf.data(), buf.size())) total += n;
        EXPECT_TRUE(d.finished());
        EXPECT_EQ(total, ns::decode_audio(data).samples.size());
    }
    // Undecodable bytes end without samples and say why.
    ns::AudioDecoder bad;
    const std::string text = "this is not audio at all";
    bad.feed(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    std::int16_t one;
    EXPECT_EQ(bad.read(&one, 1), 0u);
    EXPECT_TRUE(bad.wants_input());
    bad.end();
    EXPECT_EQ(bad.read(&one, 1), 0u);
    EXPECT_TRUE(bad.finished());
    EXPECT_FALSE(bad.failure().empty());
}

TEST_F(AudioDecoderTest, BadInputThrowsError) {
    // The fixed seed gives the same noise in each run, so a failure can be repeated.
    std::mt19937 rng(7);
    ns::Bytes noise(4096);
    for (auto& b : noise) b = static_cast<std::uint8_t>(rng());
    // A real format signature followed by 200 noise bytes: it looks like a known format at the
    // start, with nothing decodable behind it.
    auto with = [&](const char* magic) {
        ns::Bytes b(magic, magic + std::strlen(magic));
        b.insert(b.end(), noise.begin(), noise.begin() + 200);
        return b;
    };
    const auto wav = file("src.wav");
    // The first 44 bytes of src.wav are a complete header without samples. 20 bytes end after the
    // "fmt " chunk's own 8-byte head (12 + 8), before the format fields.
    const std::pair<const char*, ns::Bytes> cases[] = {
        {"empty", {}},
        {"text", ns::to_bytes("this is not audio")},
        {"riff", with("RIFF")},
        {"flac", with("fLaC")},
        {"ogg", with("OggS")},
        {"id3", with("ID3")},
        {"wav header only", ns::Bytes(wav.begin(), wav.begin() + 44)},
        {"wav header cut", ns::Bytes(wav.begin(), wav.begin() + 20)},
        {"float wav without data", pbtest::make_float_wav({}, 1, 8000)},
        {"zero channels", pbtest::wav_header(1, 0, 8000, 16, 4)},
    };
    for (const auto& [name, data] : cases) EXPECT_THROW(ns::decode_audio(data), ns::Error) << name;
}

// Formats libsndfile knows but the player does not play end silently like undecodable data.
TEST_F(AudioDecoderTest, OnlyWavFlacOggVorbisAndMp3AreDecoded) {
    const std::string d = dir->path.string();
    for (const char* ext : {"aiff", "au", "caf", "voc"}) {
        SCOPED_TRACE(ext);
        pbtest::sh("sox " + d + "/src.wav " + d + "/other." + ext);
        EXPECT_THROW(ns::decode_audio(file(std::string("other.") + ext)), ns::Error);
    }
    // W64 is a WAV variant with 64-bit chunk sizes and belongs to the playable side, so it must
    // give the source samples.
    pbtest::sh("sox " + d + "/src.wav -t w64 " + d + "/src.w64");
    EXPECT_EQ(ns::decode_audio(file("src.w64")).samples, source);
}

TEST_F(AudioDecoderTest, TaggedFlacGoesToItsDecoder) {
    // An ID3v2.4 tag: a 10-byte header whose last four bytes give a body size of 20. Zeros fill
    // the body up to offset 30, where the FLAC data starts. Such tags usually precede MP3, so the
    // leading "ID3" alone must not decide the decoder.
    ns::Bytes tagged = {'I', 'D', '3', 4, 0, 0, 0, 0, 0, 20};
    tagged.resize(30, 0);
    const auto flac = file("src.flac");
    tagged.insert(tagged.end(), flac.begin(), flac.end());
    EXPECT_EQ(ns::decode_audio(tagged).samples, source);
}

// Damage must neither crash nor make the libraries print: the console belongs to the service.
// Damaged, cut short or lying about their length, files that arrive in pieces of any size decode
// to what the whole file gives (nothing, when the whole one throws), never crash, never print.
TEST_F(AudioDecoderTest, DamagedFilesFedInPiecesGiveWhatTheWholeFileGives) {
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    std::mt19937 rng(5);
    std::vector<std::pair<std::string, ns::Bytes>> inputs;
    for (const char* name : {"src.wav", "s24.wav", "src.flac", "cbr.mp3", "vbr_id3.mp3", "mono.mp3"}) {
        const auto whole = file(name);
        inputs.emplace_back(std::string(name) + " cut",
                            ns::Bytes(whole.begin(), whole.begin() + whole.size() / 3));
        for (int round = 0; round < 8; ++round) {
            ns::Bytes hurt = whole;
            for (int k = 0; k < 30; ++k)
                hurt[44 + rng() % (hurt.size() - 44)] = static_cast<std::uint8_t>(rng());
            inputs.emplace_back(std::string(name) + " damaged " + std::to_string(round), std::move(hurt));
        }
    }
    // WAV headers that lie: a data length past the end, a huge one, a huge chunk before the data,
    // a format chunk shorter than its fields.
    const auto wav = file("mono.wav");
    const auto patched = [&](std::size_t at, std::uint32_t v) {
        ns::Bytes b = wav;
        for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
        return b;
    };
    inputs.emplace_back("data length past the end", patched(40, static_cast<std::uint32_t>(wav.size() * 3)));
    inputs.emplace_back("data length 0xFFFFFFF0", patched(40, 0xFFFFFFF0u));
    inputs.emplace_back("format chunk of 4 GB", patched(16, 0xFFFFFFF0u));
    inputs.emplace_back("format chunk of 8 bytes", patched(16, 8));
    inputs.emplace_back("RIFF alone", ns::Bytes(wav.begin(), wav.begin() + 12));
    // A fuzzer's find: damaged MP3 whose frames mix layers (I and III), behind a damaged Info tag.
    const std::string mixed =
        "ffe348c4000000000000000000496e666f0000000f000000030000048000555555555555555555555555155555555555"
        "555555555555555555555555555555aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"
        "ffffff0100000000000000ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff000000394c414d"
        "45332e3130300128000000002e82000014202402f02200002000000480a6dc7b05000000000000000000000000000000"
        "000000000000000000000000006c14592060e99e269a017840404d05297e214418bd9f8700879737300f80463194c731"
        "063749c9395321c7330ab50f1be49c0c0381610c2d85f4b8b830a74e562664eb72b95d05ebd84f9f1600c332e734cb7a"
        "165c151e1b12790e617b230ab55b055aad84f9f417af6cfac4e09c2105cdce85ccd355a8268f0a336b12b95d5d3736ab"
        "5ec17af6cfa366b5c5b7878780000000018787878780000000230f0f0f7f00042a40000c26a79dcff6d297723d3296b9"
        "297effe348c4000000000000000000496e666f0000000f00000003000004800055555555555555555500000002555555"
        "155555555555555555555555555555555555555555aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"
        "aaaaaaaaaaaaffffff0100000000000000ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff00"
        "0000394c414d45332e3130300128000000002e82000014202402f02200002000000480a6dc7b05000000000000000000"
        "000000000000000000000000000000000000006c14592060e99e269a017840404d05297e214418bd9f8700879737300f"
        "80463194c731063749c9395321c7330ab50f1be49c0c0381610c2d85f4b8b830a8268f0a336b12b95d5d3736ab5ec1cb"
        "68b453";
    ns::Bytes mixed_bytes;
    for (std::size_t i = 0; i + 1 < mixed.size(); i += 2)
        mixed_bytes.push_back(static_cast<std::uint8_t>(std::stoi(mixed.substr(i, 2), nullptr, 16)));
    inputs.emplace_back("frames of mixed layers", std::move(mixed_bytes));
    for (const auto& [name, data] : inputs) {
        SCOPED_TRACE(name);
        std::vector<std::int16_t> expected;
        try {
            expected = ns::decode_audio(data).samples;
        } catch (const ns::Error&) {
        }
        ns::AudioDecoder d;
        std::vector<std::int16_t> got, buf(500);
        std::size_t at = 0;
        for (int turns = 0; !d.finished(); ++turns) {
            ASSERT_LT(turns, 10'000'000);
            const std::size_t n = d.read(buf.data(), buf.size());
            got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
            if (n > 0) continue;
            if (at == data.size()) {
                d.end();
                continue;
            }
            // At least eight pieces, whatever the size.
            const std::size_t k = std::min<std::size_t>(1 + rng() % (data.size() / 8 + 1), data.size() - at);
            d.feed(data.data() + at, k);
            at += k;
        }
        EXPECT_EQ(got.size(), expected.size());
        EXPECT_TRUE(got == expected);
    }
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST_F(AudioDecoderTest, DamagedFilesNeverCrashNorPrint) {
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    std::mt19937 rng(11);
    for (const char* name : {"src.wav", "src.flac", "src.ogg", "cbr.mp3", "vbr_id3.mp3"}) {
        const auto whole = file(name);
        const auto full = ns::decode_audio(whole).samples.size();
        // Cut in half: what decodes is shorter than the whole.
        const ns::Bytes half(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(whole.size() / 2));
        try {
            EXPECT_LT(ns::decode_audio(half).samples.size(), full) << name;
        } catch (const ns::Error&) {
        }
        // Random damage after the header.
        for (int round = 0; round < 20; ++round) {
            ns::Bytes hurt = whole;
            for (int k = 0; k < 30; ++k)
                hurt[64 + rng() % (hurt.size() - 64)] = static_cast<std::uint8_t>(rng());
            try {
                (void)ns::decode_audio(hurt);
            } catch (const ns::Error&) {
            }
        }
    }
    std::vector<std::uint8_t> noise(8192);
    for (auto& b : noise) b = static_cast<std::uint8_t>(rng());
    try {
        (void)ns::decode_audio(noise);
    } catch (const ns::Error&) {
    }
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

}  // namespace

namespace {

// Tone bursts at known onsets in 24 kHz mono, as the online service's words are; the marks of a
// stored synthesis of several pieces are placed by MarkTimeline, so the decoded whole must agree.
struct Onsets {
    static constexpr int kRate = 24000;
    static std::vector<std::int16_t> bursts(const std::vector<std::size_t>& onsets, std::size_t length) {
        std::vector<std::int16_t> s(length, 0);
        for (auto at : onsets)
            for (std::size_t i = at; i < std::min(length, at + kRate / 10); ++i)
                s[i] = static_cast<std::int16_t>(12000 * std::sin(2 * M_PI * 1000 * double(i - at) / kRate));
        return s;
    }
    // Where each burst starts in `pcm` (the first loud sample after 30 ms of quiet).
    static std::vector<std::size_t> heard(const std::vector<std::int16_t>& pcm) {
        std::vector<std::size_t> at;
        std::size_t quiet = kRate;
        for (std::size_t i = 0; i < pcm.size(); ++i) {
            if (std::abs(pcm[i]) > 300) {
                if (quiet > kRate * 3 / 100) at.push_back(i);
                quiet = 0;
            } else {
                ++quiet;
            }
        }
        return at;
    }
};

}  // namespace

// A burst encoded at sample t decodes at t plus the encoder's own delay, whatever the decoder's
// start was: MP3's 529-sample lead-in is gone with a LAME tag (mpg123) and without one (ours).
// lame's 576 samples of encoder delay stay in an untagged stream (at 48 kbit/s its frames are too
// small for the tag), since the stream does not tell them. Untagged pieces joined and decoded as
// one file put each piece's bursts where the frames before it end, as the stored marks count them.
TEST_F(AudioDecoderTest, Mp3BurstsDecodeAtTheirEncodedTime) {
    const std::size_t length = 12000;
    const std::vector<std::size_t> onsets{2400, 7200};
    const std::string d = dir->path.string();
    const ns::Bytes wav = pbtest::make_wav(Onsets::bursts(onsets, length), 1, Onsets::kRate);
    pbtest::write_file(dir->path / "bursts.wav", std::string(wav.begin(), wav.end()));
    struct Case {
        const char* name;
        const char* lame;
        std::size_t encoder_delay;  // left in the decoded audio
        int pieces;
    };
    const Case cases[] = {
        {"untagged", "-b 48", 576, 1},
        {"tagged", "-b 64", 0, 1},
        {"untagged, tag turned off", "-b 64 -t", 576, 1},
        {"three untagged pieces joined", "-b 48", 576, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sh("lame --quiet " + std::string(c.lame) + " " + d + "/bursts.wav " + d + "/bursts.mp3");
        ASSERT_FALSE(HasFatalFailure());
        const ns::Bytes piece = file("bursts.mp3");
        const std::string_view piece_text(reinterpret_cast<const char*>(piece.data()), piece.size());
        ns::Bytes joined;
        std::vector<std::size_t> expected;
        for (int p = 0; p < c.pieces; ++p) {
            // Where this piece's marks go on the stored entry's time line.
            const auto start_us = ns::audio_duration_us(
                std::string_view(reinterpret_cast<const char*>(joined.data()), joined.size()));
            const std::size_t start =
                p == 0 ? 0 : static_cast<std::size_t>(*start_us * Onsets::kRate / 1000000);
            for (auto at : onsets) expected.push_back(start + at + c.encoder_delay);
            joined.insert(joined.end(), piece.begin(), piece.end());
        }
        ASSERT_TRUE(ns::audio_duration_us(piece_text));
        const auto out = ns::decode_audio(joined);
        const auto heard = Onsets::heard(out.samples);
        ASSERT_EQ(heard.size(), expected.size());
        for (std::size_t k = 0; k < heard.size(); ++k)
            EXPECT_NEAR(double(heard[k]), double(expected[k]), Onsets::kRate * 0.002) << "burst " << k;
    }
}
