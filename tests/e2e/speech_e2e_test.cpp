// Speech through the real service: start-up lines, "tts"/"play" queueing with the text as label,
// "ttsGenerate" without, the cache across runs, a kill in the middle of a cache write, a cache
// folder swapped by another user while the service runs, and the offline speech server end to end
// with real espeak-ng audio.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <regex>

#include "e2e_fixture.hpp"
#include "support/fake_edge.hpp"

namespace e2e {
namespace {

using ns::testing::FakeEdge;
using ns::testing::TestCerts;

class SpeechE2E : public ServiceTest {
protected:
    void SetUp() override {
        std::filesystem::create_directories(dir.path + "/home");
        std::filesystem::create_directories(dir.path + "/tmp");
        const std::string conf =
            "pcm.null { type null }\npcm.!default { type file; slave.pcm \"null\"; file \"" + dir.path +
            "/out.raw\"; format \"raw\" }\n";
        std::ofstream(dir.path + "/home/.asoundrc") << conf;
        std::ofstream(dir.path + "/asound.conf") << conf;
    }

    void start(std::map<std::string, std::optional<std::string>> env = {}) {
        host = std::make_unique<HostLink>(socket);
        ProcessOptions o = service_options_with_file_audio(socket, dir.path);
        o.env["TMPDIR"] = dir.path + "/tmp";
        o.env["SSL_CERT_FILE"] = TestCerts::get().ca;
        o.env["EDGE_TTS_WSS_URL"] = edge.wss_url();
        o.env["EDGE_TTS_VOICES_URL"] = edge.voices_url();
        for (auto& [k, v] : env) o.env[k] = v;
        service = std::make_unique<ChildProcess>(std::move(o));
        ASSERT_TRUE(host->accept(kWait));
        ASSERT_TRUE(host->wait_message([](const Message&) { return true; }, kWait));
    }

    std::optional<Message> call(const std::string& method, const Json& params) {
        return host->wait_reply(host->request(method, params), kWait);
    }

    std::vector<Json> added() const {
        std::vector<Json> out;
        for (const auto& m : host->messages()) {
            const Json* j = m.json();
            if (m.type == RpcTypes::EVENT && j && j->is_object() && j->value("event", "") == "playback_add")
                out.push_back(*j);
        }
        return out;
    }

    std::string cache_dir() const { return dir.path + "/tmp/tts_cache"; }

    FakeEdge edge;
};

Bytes bytes_of(const std::string& s) { return Bytes(s.begin(), s.end()); }

TEST_F(SpeechE2E, TtsAndPlayQueueWithTheTextAsLabelTtsGenerateDoesNot) {
    start({{"TTS_API_KEY", "sk-abcdefghijklmnop1234"}});
    // The console is read apart from the link: wait for the line printed after connecting.
    ASSERT_TRUE(service->wait_line_equal(Stream::out, "Connected to server successfully", kWait));
    const auto out = service->lines(Stream::out);
    ASSERT_GE(out.size(), 4u);
    EXPECT_EQ(std::vector<std::string>(out.begin(), out.begin() + 4),
              (std::vector<std::string>{"TTS_BASE_URL: ", "TTS_API_KEY: ****1234",
                                        "ENABLED_CUSTOM_TTS: False", "PIPE_NAME: " + socket}));

    auto r = call("tts", Json::array({Json{{"text", "你好"}}}));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->content_type, RpcContentTypes::BINARY);
    EXPECT_EQ(std::get<Bytes>(r->content), bytes_of(edge.audio_for("你好")));
    ASSERT_TRUE(eventually([&] { return added().size() == 1; }));
    EXPECT_EQ(added()[0]["data"]["tasks"].back()["text_content"], "你好");

    r = call("ttsGenerate", Json{{"text", "你好"}});  // the object as the params themselves
    ASSERT_TRUE(r);
    EXPECT_EQ(std::get<Bytes>(r->content), bytes_of(edge.audio_for("你好")));
    EXPECT_EQ(edge.connections(), 1);  // from the cache

    r = call("play", Json::array({Json{{"text", "second"}, {"speed", 10}}}));
    ASSERT_TRUE(r);
    ASSERT_TRUE(r->json() && (*r->json()).is_number_integer()) << r->body();
    ASSERT_TRUE(eventually([&] { return added().size() == 2; }));
    EXPECT_EQ(added()[1]["data"]["tasks"].back()["text_content"], "second");
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(added().size(), 2u);  // ttsGenerate queued nothing

    EXPECT_EQ(error_of(host->request("tts", Json::array({Json{{"text", ""}}}))),
              "The text content cannot be empty.");
    EXPECT_EQ(error_of(host->request("play", Json::array({Json::object()}))), "Text cannot be empty.");
    auto voices = call("voices", Json::array({Json{{"Language", "en"}}}));
    ASSERT_TRUE(voices && voices->json());
    ASSERT_EQ(voices->json()->size(), 1u);
    EXPECT_EQ((*voices->json())[0]["ShortName"], "en-US-GuyNeural");
    EXPECT_EQ(edge.problems(), std::vector<std::string>{});
    for (const auto& l : service->lines(Stream::out))
        EXPECT_EQ(l.find("abcdefghijklmnop"), std::string::npos) << l;
}

// A phrase said again a while after its entry was written: the first hit remembers the entry's
// CRC, the later ones leave from the file itself (sent by the system, never read by the service).
// Each reply is the audio byte for byte, its CRCs checked by the host.
TEST_F(SpeechE2E, LaterHitsOfAnEntryLeaveFromItsFileExactly) {
    edge.audio_bytes = 300000;  // a few seconds of speech
    start();
    const Json request = Json::array({Json{{"text", "said again"}}});
    auto r = call("ttsGenerate", request);
    ASSERT_TRUE(r);
    const Bytes audio = bytes_of(edge.audio_for("said again"));
    EXPECT_EQ(std::get<Bytes>(r->content), audio);
    ASSERT_TRUE(eventually([&] {
        for (const auto& e : std::filesystem::directory_iterator(cache_dir()))
            if (e.path().extension() == ".wav") return true;
        return false;
    }));
    std::this_thread::sleep_for(300ms);  // older than a file time's step
    for (int i = 0; i < 3; ++i) {
        r = call("ttsGenerate", request);
        ASSERT_TRUE(r) << "hit " << i;
        EXPECT_TRUE(std::get<Bytes>(r->content) == audio) << "hit " << i;
    }
    EXPECT_EQ(edge.connections(), 1);
}

TEST_F(SpeechE2E, KilledMidCacheWriteLeavesNoPartialEntry) {
    expect_clean_exit = false;
    edge.audio_bytes = 24 << 20;
    edge.frame_bytes = 256 << 10;
    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE(round);
        start();
        const auto id =
            host->request("ttsGenerate", Json::array({Json{{"text", "large " + std::to_string(round)}}}));
        // Kill at a different moment each round: during the synthesis, around the write, after it.
        std::this_thread::sleep_for(std::chrono::milliseconds(150 + 200 * round));
        service->signal(SIGKILL);
        service->wait_exit(kWait);
        (void)id;
        host.reset();
        service.reset();
        for (const auto& e : std::filesystem::directory_iterator(cache_dir())) {
            if (e.path().extension() == ".wav") {
                EXPECT_EQ(e.file_size(), edge.audio_bytes.load()) << e.path();
            }
        }
    }
    // What the kills left half-written goes at the next start, once old enough not to be another
    // service's write in progress (a killed write's file keeps the time of its last write).
    std::ofstream(cache_dir() + "/" + std::string(32, '0') + ".wav.0123456789abcdef.tmp") << "partial";
    const auto old = std::filesystem::file_time_type::clock::now() - std::chrono::minutes(2);
    for (const auto& e : std::filesystem::directory_iterator(cache_dir()))
        if (e.path().extension() == ".tmp") std::filesystem::last_write_time(e.path(), old);
    expect_clean_exit = true;
    start();
    ASSERT_TRUE(service->wait_line_equal(Stream::out, "Connected to server successfully", kWait));
    for (const auto& e : std::filesystem::directory_iterator(cache_dir()))
        EXPECT_NE(e.path().extension(), ".tmp") << e.path();
}

// The cache folder deleted between two requests and made again by another user, open to all and
// with an entry planted for the text: the service never answers with the planted bytes, writes
// nothing into that folder, and says once that it does not use it.
TEST_F(SpeechE2E, ACacheFolderReplacedByAnotherUserIsNeverUsed) {
    if (::geteuid() != 0) GTEST_SKIP() << "files of another user need root here";
    start();
    const Json request = Json{{"text", "swapped folder"}};
    auto r = call("ttsGenerate", request);
    ASSERT_TRUE(r);
    const Bytes audio = bytes_of(edge.audio_for("swapped folder"));
    EXPECT_EQ(std::get<Bytes>(r->content), audio);
    std::string entry;
    ASSERT_TRUE(eventually([&] {
        for (const auto& e : std::filesystem::directory_iterator(cache_dir()))
            if (e.path().extension() == ".wav") entry = e.path().filename().string();
        return !entry.empty();
    }));

    std::filesystem::remove_all(cache_dir());
    std::filesystem::create_directory(cache_dir());
    std::ofstream(cache_dir() + "/" + entry, std::ios::binary) << "planted audio";
    ASSERT_EQ(::chmod(cache_dir().c_str(), 0777), 0);
    ASSERT_EQ(::chown((cache_dir() + "/" + entry).c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chown(cache_dir().c_str(), 65534, 65534), 0);

    const std::string refusal =
        "缓存目录不可用，本次运行不使用缓存: " + cache_dir() + ": is owned by another user (uid 65534)";
    for (const Json& again : {request, Json{{"text", "another text"}}, request}) {
        r = call("ttsGenerate", again);
        ASSERT_TRUE(r);
        EXPECT_EQ(std::get<Bytes>(r->content), bytes_of(edge.audio_for(again["text"].get<std::string>())));
    }
    EXPECT_EQ(edge.connections(), 4);
    ASSERT_TRUE(service->wait_line_equal(Stream::out, refusal, kWait));
    std::this_thread::sleep_for(300ms);  // for a write that should not happen
    EXPECT_EQ(count_lines(refusal), 1u);
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(cache_dir()))
        names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{entry});
}

// RMS of 16-bit samples after the 44-byte header.
double rms(const Bytes& wav) {
    double sum = 0;
    std::size_t n = 0;
    for (std::size_t i = 44; i + 1 < wav.size(); i += 2, ++n) {
        const auto s = static_cast<std::int16_t>(wav[i] | wav[i + 1] << 8);
        sum += double(s) * s;
    }
    return n ? std::sqrt(sum / n) : 0;
}

TEST_F(SpeechE2E, OfflineSpeechServerSpeaksThroughTheService) {
    ProcessOptions so;
    so.argv = {servers_dir() + "/speech_server", "--port", "0"};
    so.env["SPEECH_SERVER_API_KEY"] = "local-key";
    auto server = std::make_unique<ChildProcess>(std::move(so));
    const auto line = server->wait_line(
        Stream::out, [](const std::string& l) { return l.find("listening on") != std::string::npos; }, kWait);
    ASSERT_TRUE(line);
    const std::string base = line->substr(line->find("http://"));
    start({{"ENABLED_CUSTOM_TTS", "true"}, {"TTS_BASE_URL", base + "/"}, {"TTS_API_KEY", "local-key"}});

    auto voices = call("voices", Json::array({Json{{"language", "en"}}}));
    ASSERT_TRUE(voices && voices->json() && voices->json()->is_array()) << (voices ? voices->body() : "");
    EXPECT_GT(voices->json()->size(), 3u);

    const Json request = Json{{"text", "The quick brown fox jumps over the lazy dog."}, {"voice", "en-us"}};
    auto r = call("ttsGenerate", Json::array({request}));
    ASSERT_TRUE(r);
    ASSERT_EQ(r->content_type, RpcContentTypes::BINARY) << r->body();
    const Bytes wav = std::get<Bytes>(r->content);
    ASSERT_GT(wav.size(), 44u);
    EXPECT_EQ(std::string(wav.begin(), wav.begin() + 4), "RIFF");
    const std::uint32_t rate = wav[24] | wav[25] << 8 | wav[26] << 16 | wav[27] << 24;
    EXPECT_EQ(rate, 22050u);
    const double seconds = double(wav.size() - 44) / 2 / rate;
    EXPECT_GT(seconds, 1.0);  // a sentence of nine words
    EXPECT_LT(seconds, 8.0);
    EXPECT_GT(rms(wav), 300.0);  // speech, not silence

    // The second call is answered from the cache, with the server gone.
    server->signal(SIGTERM);
    server->wait_exit(kWait);
    r = call("tts", Json::array({request}));
    ASSERT_TRUE(r);
    EXPECT_EQ(std::get<Bytes>(r->content), wav);
    EXPECT_EQ(error_of(host->request("ttsGenerate", Json::array({Json{{"text", "not cached"}}})))
                      .find("Connection refused") != std::string::npos,
              true);
}

}  // namespace
}  // namespace e2e
