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
        // The fake's certificates come from a test authority, which the service has to accept
        // before it can connect over TLS.
        o.env["SSL_CERT_FILE"] = TestCerts::get().ca;
        o.env["EDGE_TTS_WSS_URL"] = edge.wss_url();
        o.env["EDGE_TTS_VOICES_URL"] = edge.voices_url();
        // Applied last, so a test can replace any of the settings above.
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

    // Has to agree with the TMPDIR that start gives the service.
    std::string cache_dir() const { return dir.path + "/tmp/tts_cache"; }

    // The data of every notification `event` so far.
    std::vector<Json> events(const std::string& event) const {
        std::vector<Json> out;
        for (const auto& m : host->messages()) {
            const Json* j = m.json();
            if (m.type == RpcTypes::EVENT && j && j->is_object() && j->value("event", "") == event)
                out.push_back((*j)["data"]);
        }
        return out;
    }
    // The task `id` has played and ended: a playback_ended after the playback_start that named it.
    bool ended(std::int64_t id) const {
        bool playing = false;
        for (const auto& m : host->messages()) {
            const Json* j = m.json();
            if (m.type != RpcTypes::EVENT || !j || !j->is_object()) continue;
            const std::string event = j->value("event", "");
            if (event == "playback_start") playing = (*j)["data"]["current_task"] == id;
            if (event == "playback_ended" && playing) return true;
        }
        return false;
    }
    std::int64_t speak(const Json& request) {
        const auto r = call("speak", Json::array({request}));
        EXPECT_TRUE(r && r->json() && r->json()->is_number_integer()) << (r ? r->body() : "no reply");
        return r && r->json() && r->json()->is_number_integer() ? r->json()->get<std::int64_t>() : -1;
    }
    std::vector<std::string> cache_listing() const {
        std::vector<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(cache_dir()))
            names.push_back(e.path().filename());
        std::sort(names.begin(), names.end());
        return names;
    }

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
    // Testing i + 1 leaves out a lone last byte, and input of 44 bytes or fewer never enters the
    // loop.
    for (std::size_t i = 44; i + 1 < wav.size(); i += 2, ++n) {
        // The shift binds before the or, so bytes C0 E0 give 0xE0C0, and the cast turns that into
        // -8000.
        const auto s = static_cast<std::int16_t>(wav[i] | wav[i + 1] << 8);
        sum += double(s) * s;
    }
    // With no samples the result is 0 instead of a division by zero, so a check for loudness fails
    // in the ordinary way.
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

namespace e2e {
namespace {

// The marks the fake announces for `text` said alone, as the wire carries them.
Json marks_said(const FakeEdge& edge, const std::string& text) {
    Json out = Json::array();
    for (const auto& w : edge.words_of(text))
        out.push_back(Json{{"type", "word"},
                           {"text", w.text},
                           {"offset_ms", (w.offset + 5000) / 10000},
                           {"duration_ms", (w.duration + 5000) / 10000}});
    return out;
}

class SpeakE2E : public SpeechE2E {
protected:
    void SetUp() override {
        SpeechE2E::SetUp();
        edge.set_audio([](const std::string&) { return ns::testing::silent_mp3(20); });
        edge.word_metadata = true;
    }
};

TEST_F(SpeakE2E, SpeakRepliesAtOnceTellsItsWordsAsTheyPlayAndSharesTheCacheWithPlay) {
    edge.first_audio_delay_ms = 300;
    start();
    const std::string text = "speak these words";
    const auto id = speak(Json{{"text", text}});
    ASSERT_GT(id, 0);
    ASSERT_TRUE(eventually([&] { return ended(id); }));
    ASSERT_EQ(added().size(), 1u);
    EXPECT_EQ(added()[0]["data"]["tasks"].back()["text_content"], text);
    // Each word as its audio plays, with the task it belongs to first: the event's data is that
    // alone, in the wire's order.
    std::vector<Json> want;
    for (const auto& m : marks_said(edge, text)) {
        Json b = Json{{"task_id", id}};
        b.update(m);
        want.push_back(b);
    }
    EXPECT_EQ(events("playback_boundary"), want);
    // Stored under play's key: play and ttsMarks hit it.
    // The entry and its marks in place (while the synthesis is stored, two temporaries or the
    // marks and the audio's temporary are there).
    ASSERT_TRUE(eventually([&] {
        const auto names = cache_listing();
        return names.size() == 2 && names[0].ends_with(".marks.json") && names[1].ends_with(".wav");
    }));
    auto r = call("play", Json::array({Json{{"text", text}}}));
    ASSERT_TRUE(r && r->json() && r->json()->is_number_integer());
    r = call("ttsMarks", Json::array({Json{{"text", text}}}));
    ASSERT_TRUE(r && r->json());
    EXPECT_EQ(*r->json(), marks_said(edge, text));
    EXPECT_EQ(edge.connections(), 1);

    // The other way: what ttsGenerate stored plays from the cache with its words.
    r = call("ttsGenerate", Json::array({Json{{"text", "generated first"}}}));
    ASSERT_TRUE(r);
    const auto again = speak(Json{{"text", "generated first"}});
    ASSERT_TRUE(eventually([&] { return ended(again); }));
    EXPECT_EQ(edge.connections(), 2);
    std::size_t of_again = 0;
    for (const auto& b : events("playback_boundary")) of_again += b["task_id"] == again;
    EXPECT_EQ(of_again, 2u);

    EXPECT_EQ(error_of(host->request("speak", Json::array({Json{{"text", ""}}}))), "Text cannot be empty.");
    EXPECT_EQ(error_of(host->request("speak", Json::array({Json{{"text", "x"}, {"open", "yes"}}}))),
              "TypeError error: TTSAudioConfig open must be a boolean, not \"yes\"");
    EXPECT_EQ(error_of(host->request("ttsMarks", Json::array({Json{{"text", ""}}}))),
              "The text content cannot be empty.");
    EXPECT_EQ(edge.problems(), std::vector<std::string>{});
}

TEST_F(SpeakE2E, AFailureMidTextPlaysWhatArrivedAndSaysWhy) {
    edge.good_requests = 1;
    edge.mode = FakeEdge::Mode::no_audio;
    start();
    const std::string text = std::string(3000, 'a') + "\n" + std::string(3000, 'b');
    const auto id = speak(Json{{"text", text}});
    ASSERT_TRUE(eventually([&] { return ended(id) && !events("speak_failed").empty(); }));
    EXPECT_EQ(events("speak_failed"),
              (std::vector<Json>{
                  Json{{"task_id", id}, {"error", "No audio was received from the speech service"}}}));
    EXPECT_EQ(edge.connections(), 2);
    EXPECT_TRUE(eventually([&] { return cache_listing().empty(); }));
}

TEST_F(SpeakE2E, CancelStopsTheSynthesisAndStoresNothing) {
    edge.set_audio([](const std::string&) { return ns::testing::silent_mp3(2000); });
    edge.frame_bytes = 144;
    edge.frame_delay_ms = 5;  // ten seconds of frames
    start();
    const auto id = speak(Json{{"text", "cancelled while it comes"}});
    // Cancelled while its audio comes (the service has asked for it and the entry plays).
    ASSERT_TRUE(eventually([&] { return !events("playback_start").empty() && edge.requests().size() == 1; }));
    auto r = call("cancel", Json::array({id}));
    ASSERT_TRUE(r);
    ASSERT_TRUE(eventually([&] { return edge.cut_turns() == 1 && ended(id); }));
    EXPECT_TRUE(eventually([&] { return cache_listing().empty(); }));
    EXPECT_EQ(events("speak_failed").size(), 0u);
}

TEST_F(SpeakE2E, AnOpenEntryFedInPiecesIsOneEntry) {
    start();
    const auto id = speak(Json{{"text", "First one. Sec"}, {"open", true}});
    ASSERT_TRUE(eventually([&] { return edge.requests().size() == 1; }));
    auto r = call("speakAppend", Json::array({id, "ond one! Third"}));
    ASSERT_TRUE(r && r->json());
    EXPECT_EQ(*r->json(), true);
    r = call("speakEnd", Json::array({id}));
    ASSERT_TRUE(r && r->json());
    EXPECT_EQ(*r->json(), true);
    r = call("speakAppend", Json::array({id, "late"}));
    ASSERT_TRUE(r && r->json());
    EXPECT_EQ(*r->json(), false);
    r = call("speakEnd", Json::array({id + 100}));
    ASSERT_TRUE(r && r->json());
    EXPECT_EQ(*r->json(), false);
    ASSERT_TRUE(eventually([&] { return ended(id); }));
    std::vector<std::string> texts;
    for (const auto& q : edge.requests()) texts.push_back(q.text);
    EXPECT_EQ(texts, (std::vector<std::string>{"First one.", "Second one!", "Third"}));
    EXPECT_EQ(added().size(), 1u);
    EXPECT_EQ(events("playback_boundary").size(), 5u);
    EXPECT_TRUE(eventually([&] { return cache_listing().empty(); }));
}

TEST_F(SpeechE2E, TheOfflineSpeechServersWordsAndSentences) {
    ProcessOptions so;
    so.argv = {servers_dir() + "/speech_server", "--port", "0"};
    auto server = std::make_unique<ChildProcess>(std::move(so));
    const auto line = server->wait_line(
        Stream::out, [](const std::string& l) { return l.find("listening on") != std::string::npos; }, kWait);
    ASSERT_TRUE(line);
    const std::string base = line->substr(line->find("http://"));
    start({{"ENABLED_CUSTOM_TTS", "true"}, {"TTS_BASE_URL", base}});
    const Json request = Json{{"text", "Hello big world. Second one here."}, {"voice", "en-us"}};
    auto r = call("ttsMarks", Json::array({request}));
    ASSERT_TRUE(r && r->json() && r->json()->is_array()) << (r ? r->body() : "");
    std::vector<std::string> said;
    for (const auto& m : *r->json())
        said.push_back(m["type"].get<std::string>() + " " + m["text"].get<std::string>());
    EXPECT_EQ(said, (std::vector<std::string>{"sentence Hello big world.", "word Hello", "word big",
                                              "word world", "sentence Second one here.", "word Second",
                                              "word one", "word here"}));
    // Offsets grow and stay inside the audio.
    std::int64_t last = 0;
    for (const auto& m : *r->json()) {
        EXPECT_GE(m["offset_ms"].get<std::int64_t>(), last);
        last = m["offset_ms"].get<std::int64_t>();
    }
    EXPECT_LT(last, 5000);
    // speak plays it from the cache with the same words, at their time.
    const auto id = speak(request);
    ASSERT_TRUE(eventually([&] { return ended(id); }));
    std::vector<std::string> heard;
    for (const auto& b : events("playback_boundary"))
        heard.push_back(b["type"].get<std::string>() + " " + b["text"].get<std::string>());
    EXPECT_EQ(heard, said);
    // A text not cached streams from the server with its words.
    const auto fresh = speak(Json{{"text", "Fresh words."}, {"voice", "en-us"}});
    ASSERT_TRUE(eventually([&] { return ended(fresh); }));
    std::size_t of_fresh = 0;
    for (const auto& b : events("playback_boundary")) of_fresh += b["task_id"] == fresh;
    EXPECT_EQ(of_fresh, 3u);  // the sentence and its two words
    // espeak-ng counts characters: a word's text is cut from the UTF-8 input at character bounds.
    r = call("ttsMarks",
             Json::array({Json{{"text", "\u00dcn\u00efc\u00f6d\u00e9 ok. \u4f60\u597d \u4e16\u754c\u3002"},
                               {"voice", "cmn"}}}));
    ASSERT_TRUE(r && r->json() && r->json()->is_array()) << (r ? r->body() : "");
    std::vector<std::string> wide;
    for (const auto& m : *r->json())
        if (m["type"] == "word") wide.push_back(m["text"].get<std::string>());
    EXPECT_EQ(wide, (std::vector<std::string>{"\u00dcn\u00efc\u00f6d\u00e9", "ok", "\u4f60", "\u597d",
                                              "\u4e16", "\u754c"}));

    // Past what one header line may hold they are left out, and the audio still comes.
    const auto text_of = [](int words) {
        std::string text;
        for (int i = 0; i < words; ++i) text += "word" + std::to_string(i % 10) + " ";
        return text + "end.";
    };
    r = call("ttsMarks", Json::array({Json{{"text", text_of(400)}, {"voice", "en-us"}}}));
    ASSERT_TRUE(r && r->json() && r->json()->is_array()) << (r ? r->body() : "");
    std::size_t words = 0;
    for (const auto& m : *r->json()) words += m["type"] == "word";
    EXPECT_GE(words, 401u);
    r = call("ttsMarks", Json::array({Json{{"text", text_of(1500)}, {"voice", "en-us"}}}));
    ASSERT_TRUE(r && r->json()) << (r ? r->body() : "");
    EXPECT_EQ(*r->json(), Json::array());
    r = call("ttsGenerate", Json::array({Json{{"text", text_of(1500)}, {"voice", "en-us"}}}));
    ASSERT_TRUE(r);
    ASSERT_EQ(r->content_type, RpcContentTypes::BINARY) << r->body();
    EXPECT_GT(std::get<Bytes>(r->content).size(), 1'000'000u);
}

}  // namespace
}  // namespace e2e
