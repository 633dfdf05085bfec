#include "speech/tts_service.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "core/errors.hpp"
#include "link/stdout_capture.hpp"
#include "speech/held_threads.hpp"
#include "speech/speech_limits.hpp"
#include "support/fake_edge.hpp"
#include "support/run_sync.hpp"
#include "support/temp_dir.hpp"

using namespace std::chrono_literals;
using namespace ns;
using namespace ns::testing;
namespace fs = std::filesystem;

namespace {

constexpr const char* kBusy = "并发请求超出限制，无法处理新的 TTS 请求。";

using ns::testing::TempDir;

std::string text_of(const Bytes& b) { return to_string(b); }

TTSAudioConfig config(std::string text, std::int64_t speed = 0, std::int64_t volume = 0,
                      std::int64_t pitch = 0) {
    TTSAudioConfig c;
    c.text = std::move(text);
    c.speed = speed;
    c.volume = volume;
    c.pitch = pitch;
    return c;
}

// A failure's text, or "" when the body succeeded.
template <class T>
std::string failure_of(awaitable<T> body) {
    // Since success gives an empty string, comparing the result with an expected error also fails
    // the test when nothing was thrown.
    try {
        run_sync(std::move(body));
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

// The whole audio of a cached synthesis, through the one cache path.
awaitable<Bytes> collect_audio(TtsService& svc, TTSAudioConfig c) {
    Bytes out;
    co_await svc.generate_audio_stream_with_cache(
        std::move(c), [&out](std::string_view chunk) { out.insert(out.end(), chunk.begin(), chunk.end()); });
    co_return out;
}

struct SpeechTest : ::testing::Test {
    // Members are built in this order and destroyed in reverse, so the CA variable is set before
    // the fake server starts and is restored after it has gone.
    ScopedEnv trust{"SSL_CERT_FILE", TestCerts::get().ca};
    TempDir tmp;
    FakeEdge edge;

    TtsSettings settings(bool custom = false, const std::string& base = "") {
        TtsSettings s;
        s.enabled_custom_tts = custom ? "True" : "false";
        s.base_url = base;
        s.edge_wss_url = edge.wss_url();
        s.edge_voices_url = edge.voices_url();
        s.temp_dir = tmp.path;
        return s;
    }
    std::unique_ptr<TtsService> service(bool custom = false, const std::string& base = "") {
        auto s = std::make_unique<TtsService>(settings(custom, base));
        s->create_cache_dir();
        return s;
    }
    std::string cache_file(const TTSAudioConfig& c) {
        return tmp.path + "/tts_cache/" + TtsService::_generate_cache_key(c) + ".wav";
    }
};

TEST_F(SpeechTest, OnlineSynthesisSendsWhatTheServiceExpectsAndStreamsItsAudio) {
    auto svc = service();
    const auto c = config("Hello & <world>", 10, -20, 0);
    std::vector<std::size_t> chunks;
    run_sync(
        svc->generate_audio_stream_with_cache(c, [&](std::string_view ch) { chunks.push_back(ch.size()); }));
    EXPECT_EQ(edge.problems(), std::vector<std::string>{});
    ASSERT_EQ(edge.requests().size(), 1u);
    const auto r = edge.requests()[0];
    EXPECT_EQ(r.voice, "Microsoft Server Speech Text to Speech Voice (zh-CN, XiaoyiNeural)");
    EXPECT_EQ(r.rate, "+10%");
    EXPECT_EQ(r.volume, "-20%");
    EXPECT_EQ(r.pitch, "+0Hz");
    EXPECT_EQ(r.text, "Hello &amp; &lt;world&gt;");
    EXPECT_EQ(chunks, (std::vector<std::size_t>{1024, 1024, 952}));  // in pieces of 1 KiB
    // Stored whole under the key of the five parameters.
    std::ifstream in(cache_file(c), std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), edge.audio_for(r.text));

    // A long text: one connection per piece, audio in order.
    std::string longer;
    for (int i = 0; i < 1500; ++i) longer += "word" + std::to_string(i) + " ";
    const Bytes audio = run_sync(collect_audio(*svc, config(longer)));
    const auto reqs = edge.requests();
    ASSERT_EQ(reqs.size(), 5u);  // the first text, then ~13 kB in four pieces
    std::string expected;
    for (std::size_t i = 1; i < reqs.size(); ++i) {
        EXPECT_LE(reqs[i].text.size(), 4096u);
        expected += edge.audio_for(reqs[i].text);
    }
    EXPECT_EQ(text_of(audio), expected);
    EXPECT_EQ(edge.connections(), 5);
    EXPECT_EQ(edge.problems(), std::vector<std::string>{});
}

TEST_F(SpeechTest, OnlineFailuresEndTheRequestAndStoreNothing) {
    auto svc = service();
    svc->receive_timeout = 300ms;
    struct Case {
        FakeEdge::Mode mode;
        const char* error;
    };
    for (const auto& [mode, error] : std::initializer_list<Case>{
             {FakeEdge::Mode::no_audio, "No audio was received from the speech service"},
             {FakeEdge::Mode::close_before_end,
              "The speech service closed the connection before the end of the audio"},
             {FakeEdge::Mode::broken_frame, "Malformed audio frame: header longer than the frame"},
             {FakeEdge::Mode::stall, "Timed out: reading from 127.0.0.1:"},
         }) {
        edge.mode = mode;
        const auto c = config(std::string("failing ") + error);
        const std::string e = failure_of(collect_audio(*svc, c));
        EXPECT_EQ(e.substr(0, std::string(error).size()), error);
        EXPECT_FALSE(fs::exists(cache_file(c))) << error;
        EXPECT_EQ(svc->semaphore.available(), kSynthesisPermits) << error;
    }
    // Verification is never off: a CA that signed nothing here fails the handshake.
    edge.mode = FakeEdge::Mode::normal;
    ScopedEnv wrong("SSL_CERT_FILE", TestCerts::get().other_ca);
    auto untrusting = service();
    const std::string e = failure_of(collect_audio(*untrusting, config("trust")));
    EXPECT_NE(e.find("certificate verify failed"), std::string::npos) << e;
}

TEST_F(SpeechTest, RefusalWithDateCorrectsTheClockOnce) {
    auto svc = service();
    edge.server_skew = 3600;  // the service's clock runs an hour ahead of ours
    edge.mode = FakeEdge::Mode::reject_403;
    edge.rejections_left = 1;
    EXPECT_EQ(text_of(run_sync(collect_audio(*svc, config("skewed")))), edge.audio_for("skewed"));
    EXPECT_EQ(edge.problems(), std::vector<std::string>{});  // the retry's token followed the server's clock
    EXPECT_EQ(edge.connections(), 2);

    edge.rejections_left = 2;  // a second refusal is not retried
    EXPECT_EQ(
        failure_of(collect_audio(*svc, config("refused"))),
        "Server rejected WebSocket connection: HTTP 403 (refused again after correcting the clock: the Edge "
        "version 143.0.3650.75 may be outdated; set EDGE_TTS_CHROMIUM_VERSION to a current one)");
    EXPECT_EQ(edge.connections(), 4);
}

TEST_F(SpeechTest, OnlineVoicesAreFilteredByTheNamedOptions) {
    auto svc = service();
    const Json all = run_sync(svc->get_voices_handler(Json::object()));
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[1]["Language"], "en");
    const Json zh = run_sync(svc->get_voices_handler(Json{{"Language", "zh"}, {"Gender", "Female"}}));
    ASSERT_EQ(zh.size(), 1u);
    EXPECT_EQ(zh[0]["ShortName"], "zh-CN-XiaoyiNeural");
    EXPECT_EQ(edge.problems(), std::vector<std::string>{});
}

// An HTTP server that records each request and then lets the given function answer it. The handler
// keeps a pointer to this object, so the object has to stay where it was built; the mutex already
// makes it impossible to copy or move.
struct CustomServer {
    struct Seen {
        std::string method, target, body;
        std::optional<std::string> auth;
    };
    std::mutex mutex;
    std::vector<Seen> seen;
    // Declared last and so destroyed first, while the mutex and the list its handler writes to
    // still exist.
    std::unique_ptr<TestServer> server;

    explicit CustomServer(std::function<void(HttpPeer&)> reply) {
        server = TestServer::http(false, [this, reply](HttpPeer& p) {
            {
                // The lock covers only the recording. A reply may block for a long time, as in the
                // slow server test, and must not hold up other requests or all().
                std::lock_guard lock(mutex);
                seen.push_back({p.method, p.target, p.body, net::find_header(p.headers, "Authorization")});
            }
            reply(p);
        });
    }
    std::vector<Seen> all() {
        std::lock_guard lock(mutex);
        return seen;
    }
};

TEST_F(SpeechTest, CustomServerGetsTheRequestAsReceived) {
    CustomServer custom([](HttpPeer& p) {
        if (p.target.starts_with("/tts"))
            return p.respond(200, std::string(2500, 'w'), {{"Content-Type", "text/plain"}});
        p.respond(200, R"([{"name": "v1"}])",
                  {{"Content-Type", "text/html"}});  // parsed as text all the same
    });
    for (const std::string key : {"", "secret-key"}) {
        SCOPED_TRACE(key);
        auto s = settings(true, custom.server->base_url() + "///");
        s.api_key = key;
        TtsService svc(s);
        svc.create_cache_dir();
        std::vector<std::size_t> pieces;
        run_sync(svc.generate_audio_stream(config("你好 \"x\"", -5, 3, 0),
                                           [&](std::string_view ch) { pieces.push_back(ch.size()); }));
        std::size_t total = 0;
        for (auto n : pieces) {
            EXPECT_LE(n, 1024u);
            total += n;
        }
        EXPECT_EQ(total, 2500u);
        const Json voices =
            run_sync(svc.get_voices_handler(Json{{"Locale", "zh-CN"}, {"q", "a b&c"}, {"n", 1}}));
        EXPECT_EQ(voices, Json::parse(R"([{"name": "v1"}])"));
        run_sync(svc.get_voices_handler(Json::object()));
        const auto seen = custom.all();
        ASSERT_EQ(seen.size(), 3u);
        EXPECT_EQ(seen[0].method, "POST");
        EXPECT_EQ(seen[0].target, "/tts");
        EXPECT_EQ(
            seen[0].body,
            R"({"text": "你好 \"x\"", "voice": "zh-CN-XiaoyiNeural", "speed": -5, "volume": 3, "pitch": 0})");
        EXPECT_EQ(seen[1].method, "GET");
        EXPECT_EQ(seen[1].target, "/voices?Locale=zh-CN&q=a+b%26c&n=1");
        EXPECT_EQ(seen[2].target, "/voices");
        for (const auto& s : seen)
            EXPECT_EQ(s.auth, key.empty() ? std::nullopt : std::optional("Bearer " + key));
        custom.seen.clear();
    }
    EXPECT_EQ(edge.connections(), 0);
}

TEST_F(SpeechTest, CustomServerFailures) {
    CustomServer custom([](HttpPeer& p) {
        if (p.target == "/tts")
            return p.respond(p.body.find("empty") != std::string::npos ? 200 : 503,
                             p.body.find("empty") != std::string::npos ? "" : "down");
        if (p.target == "/voices?kind=missing") return p.respond(404, "");
        if (p.target == "/voices?kind=json")
            return p.respond(200, "{oops", {{"Content-Type", "application/json"}});
        p.respond(200, "not json");
    });
    auto svc = service(true, custom.server->base_url());
    EXPECT_EQ(failure_of(collect_audio(*svc, config("x"))), "TTS服务请求失败: 503");
    EXPECT_EQ(failure_of(collect_audio(*svc, config(""))), "Text cannot be empty.");
    // An empty body is empty audio, stored as an empty file.
    const auto empty = config("empty");
    EXPECT_TRUE(run_sync(collect_audio(*svc, empty)).empty());
    EXPECT_TRUE(fs::exists(cache_file(empty)));
    EXPECT_EQ(fs::file_size(cache_file(empty)), 0u);

    const std::string prefix = "获取语音角色列表时发生错误: ";
    EXPECT_EQ(failure_of(svc->get_custom_tts_voices(Json{{"kind", "missing"}})),
              prefix + "获取语音角色列表失败: 404");
    EXPECT_EQ(failure_of(svc->get_custom_tts_voices(Json{{"kind", "text"}})),
              prefix + "语音角色列表响应格式错误");
    EXPECT_EQ(failure_of(svc->get_custom_tts_voices(Json{{"kind", "json"}})).substr(0, prefix.size()),
              prefix);
    // The method answers an empty list and says so on the console.
    test::StdoutCapture out;
    EXPECT_EQ(run_sync(svc->get_voices_handler(Json{{"kind", "missing"}})), Json::array());
    EXPECT_EQ(out.lines(), std::vector<std::string>{"自定义TTS服务获取语音列表失败！"});
    // An unreachable server is the HTTP client's failure.
    auto gone = service(true, "http://127.0.0.1:1");
    EXPECT_NE(failure_of(collect_audio(*gone, config("x"))).find("Connection refused"), std::string::npos);
}

// Audio past what one reply can carry stops the synthesis, whichever server sends it, and is never
// cached: the next call asks the server again.
TEST_F(SpeechTest, AudioLargerThanAReplyFailsAndIsNeverCached) {
    const auto online = config("online, too large");
    edge.audio_bytes = kMaxAudio + 1;
    edge.frame_bytes = 1 << 20;
    auto svc = service();
    EXPECT_EQ(failure_of(collect_audio(*svc, online)), audio_too_large_text());
    EXPECT_FALSE(fs::exists(cache_file(online)));
    EXPECT_EQ(svc->semaphore.available(), kSynthesisPermits);

    // A custom server's body: at the limit it is audio, one byte more is not.
    CustomServer custom([](HttpPeer& p) {
        const bool over = p.body.find("over") != std::string::npos;
        p.respond(200, std::string(kMaxAudio + (over ? 1 : 0), 'a'));
    });
    auto cs = service(true, custom.server->base_url());
    const auto at = config("at the limit"), over = config("over the limit");
    EXPECT_EQ(run_sync(collect_audio(*cs, at)).size(), kMaxAudio);
    EXPECT_EQ(fs::file_size(cache_file(at)), kMaxAudio);
    for (int call = 1; call <= 2; ++call) {
        EXPECT_EQ(failure_of(collect_audio(*cs, over)), audio_too_large_text());
        EXPECT_FALSE(fs::exists(cache_file(over)));
    }
    EXPECT_EQ(custom.all().size(), 3u);

    // A cache file larger than a reply (not one of ours) is passed over, not served.
    std::ofstream(cache_file(online), std::ios::binary) << std::string(kMaxAudio + 1, 'c');
    edge.audio_bytes = 3000;
    EXPECT_EQ(text_of(run_sync(collect_audio(*svc, online))), edge.audio_for("online, too large"));
}

// A voice list whose parsed form would cost more than the bound fails like any unusable list.
TEST_F(SpeechTest, CustomVoiceListTooCostlyToParseIsAFailure) {
    std::string zeros = "[0";
    while (zeros.size() < 2 * kMaxVoiceListCost / sizeof(Json)) zeros += ",0";
    zeros += "]";  // a few MB of text, more than the bound once parsed
    CustomServer custom([&zeros](HttpPeer& p) {
        p.respond(200, zeros, {{"Content-Type", "application/json"}});
    });
    auto svc = service(true, custom.server->base_url());
    EXPECT_EQ(failure_of(svc->get_custom_tts_voices(Json::object())),
              "获取语音角色列表时发生错误: Voice list response too large");
    test::StdoutCapture out;
    EXPECT_EQ(run_sync(svc->get_voices_handler(Json::object())), Json::array());
    EXPECT_EQ(out.lines(), std::vector<std::string>{"自定义TTS服务获取语音列表失败！"});
}

TEST_F(SpeechTest, TheServiceUsesTheRealLimits) {
    const auto svc = service(true, "http://127.0.0.1:1");
    EXPECT_EQ(svc->custom_timeout, 60s);
    EXPECT_EQ(svc->voices_timeout, 30s);
    EXPECT_EQ(svc->connect_timeout, 20s);
    EXPECT_EQ(svc->receive_timeout, 60s);
}

// Each limit bounds the whole exchange, the body's reading included: a server that stalls in
// the middle of the body is left when the limit passes (shortened here from 60 s and 30 s).
TEST_F(SpeechTest, CustomServerLimitsBoundTheWholeExchange) {
    CustomServer custom([](HttpPeer& p) {
        p.send_head(200, 100);
        p.send_body("RIFF");
        p.wait_for_close();
    });
    auto svc = service(true, custom.server->base_url());
    svc->custom_timeout = 1200ms;
    svc->voices_timeout = 600ms;
    std::string post_error, get_error;
    std::chrono::steady_clock::duration post_took{}, get_took{};
    run_sync([&]() -> awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        const auto start = std::chrono::steady_clock::now();
        auto post = spawn(ex, collect_audio(*svc, config("stall")));
        auto get = spawn(ex, svc->get_custom_tts_voices(Json::object()));
        co_await get.wait_for(100s);
        get_took = std::chrono::steady_clock::now() - start;
        co_await post.wait_for(100s);
        post_took = std::chrono::steady_clock::now() - start;
        get_error = describe(get.exception());
        post_error = describe(post.exception());
    }());
    EXPECT_NE(post_error.find("Timed out"), std::string::npos) << post_error;
    EXPECT_EQ(get_error.substr(0, 30), std::string("获取语音角色列表时发生错误: ").substr(0, 30))
        << get_error;
    EXPECT_GE(get_took, 600ms);
    EXPECT_LT(get_took, 1200ms);  // its own limit, not the synthesis's
    EXPECT_GE(post_took, 1200ms);
    EXPECT_LT(post_took, 10s);
}

TEST_F(SpeechTest, CacheAnswersAcrossRestartsAndModes) {
    const auto c = config("cached once", 10);
    {
        auto online = service();
        EXPECT_EQ(text_of(run_sync(collect_audio(*online, c))), edge.audio_for("cached once"));
    }
    edge.mode = FakeEdge::Mode::no_audio;  // any further synthesis would fail
    auto restarted = service();
    EXPECT_EQ(text_of(run_sync(collect_audio(*restarted, c))), edge.audio_for("cached once"));
    std::vector<std::size_t> pieces;
    run_sync(restarted->generate_audio_stream_with_cache(
        c, [&](std::string_view ch) { pieces.push_back(ch.size()); }));
    EXPECT_EQ(pieces, (std::vector<std::size_t>{1024, 1024, 952}));
    auto custom = service(true, "http://127.0.0.1:1");  // unreachable: only the cache can answer
    EXPECT_EQ(text_of(run_sync(collect_audio(*custom, c))), edge.audio_for("cached once"));
    EXPECT_EQ(edge.connections(), 1);
    // Only speed differs: another key.
    EXPECT_NE(TtsService::_generate_cache_key(c), TtsService::_generate_cache_key(config("cached once")));
    EXPECT_EQ(TtsService::_generate_cache_key(config("a", -10, 0, 25)),
              md5_hex("a_zh-CN-XiaoyiNeural_-10_0_25"));
}

TEST_F(SpeechTest, UnsafeOrUnwritableCacheNeverLosesTheAudio) {
    // A cache directory that is a link, or belongs to someone else, is not used.
    const std::string dir = tmp.path + "/tts_cache";
    fs::create_directory(tmp.path + "/elsewhere");
    fs::create_directory_symlink(tmp.path + "/elsewhere", dir);
    {
        test::StdoutCapture out;
        auto svc = service();
        const auto lines = out.lines();
        ASSERT_EQ(lines.size(), 4u);
        EXPECT_EQ(lines[3], "缓存目录不可用，本次运行不使用缓存: " + dir + ": is a symbolic link");
        EXPECT_EQ(svc->cache_dir(), "");
        EXPECT_EQ(text_of(run_sync(collect_audio(*svc, config("linked")))), edge.audio_for("linked"));
        EXPECT_TRUE(fs::is_empty(tmp.path + "/elsewhere"));
    }
    fs::remove(dir);
    if (::geteuid() == 0) {
        fs::create_directory(dir);
        ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
        test::StdoutCapture out;
        auto svc = service();
        EXPECT_EQ(out.lines().back(),
                  "缓存目录不可用，本次运行不使用缓存: " + dir + ": is owned by another user (uid 65534)");
        EXPECT_EQ(svc->cache_dir(), "");
        fs::remove(dir);
    }
    // A fresh directory is private.
    auto svc = service();
    struct stat st {};
    ASSERT_EQ(::lstat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // A cache file that cannot be written: the line, the audio all the same, a new synthesis next time.
    const auto c = config("unwritable");
    fs::create_directory(cache_file(c));  // the name is taken by a directory
    test::StdoutCapture out;
    EXPECT_EQ(text_of(run_sync(collect_audio(*svc, c))), edge.audio_for("unwritable"));
    const auto lines = out.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].substr(0, std::string("缓存写入失败: [Errno 21]").size()), "缓存写入失败: [Errno 21]");
    fs::remove(cache_file(c));
    run_sync(collect_audio(*svc, c));
    EXPECT_EQ(edge.connections(), 3);
    std::size_t leftovers = 0;
    for (const auto& e : fs::directory_iterator(dir)) leftovers += e.path().extension() == ".tmp";
    EXPECT_EQ(leftovers, 0u);
}

// The cache folder stays ours for the whole run. One of ours open to others is narrowed to us at
// the start, and an entry another user put in it is not served but synthesised and replaced. A
// folder deleted while the service runs and made again by another user, open to all and with an
// entry planted for a text, is never used: the text is synthesised, nothing is written there, and
// the refusal is printed once.
TEST_F(SpeechTest, TheCacheFolderStaysOursWhileTheServiceRuns) {
    if (::geteuid() != 0) GTEST_SKIP() << "files of another user need root here";
    const std::string dir = tmp.path + "/tts_cache";
    const auto c = config("planted text");
    auto plant = [&](mode_t mode, bool foreign_folder) {
        fs::create_directory(dir);
        ASSERT_EQ(::chmod(dir.c_str(), mode), 0);
        std::ofstream(cache_file(c), std::ios::binary) << "planted audio";
        ASSERT_EQ(::chown(cache_file(c).c_str(), 65534, 65534), 0);
        if (foreign_folder) {
            ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
        }
    };
    plant(0777, false);
    auto svc = service();
    struct stat st {};
    ASSERT_EQ(::lstat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(text_of(run_sync(collect_audio(*svc, c))), edge.audio_for("planted text"));
    ASSERT_EQ(::lstat(cache_file(c).c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, ::geteuid());  // replaced by our own entry
    EXPECT_EQ(text_of(run_sync(collect_audio(*svc, c))), edge.audio_for("planted text"));
    EXPECT_EQ(edge.connections(), 1);

    fs::remove_all(dir);
    plant(0777, true);
    test::StdoutCapture out;
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(
            text_of(run_sync(svc->generate_tts_Generate_handler(Json{{"text", "planted text"}})).content()),
            edge.audio_for("planted text"));
        EXPECT_EQ(text_of(run_sync(collect_audio(*svc, config("another text")))),
                  edge.audio_for("another text"));
    }
    svc.reset();  // every write ended
    EXPECT_EQ(out.lines(), std::vector<std::string>{"缓存目录不可用，本次运行不使用缓存: " + dir +
                                                    ": is owned by another user (uid 65534)"});
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{TtsService::_generate_cache_key(c) + ".wav"});
    EXPECT_EQ(edge.connections(), 5);
}

TEST_F(SpeechTest, SevenPermitsRefuseTheEighthAtOnce) {
    auto svc = service();
    const auto cached = config("already cached");
    run_sync(collect_audio(*svc, cached));
    edge.frame_delay_ms = 150;  // each synthesis takes ~0.5 s
    run_sync([&]() -> awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        std::vector<Task<Bytes>> seven;
        for (int i = 0; i < 7; ++i)
            seven.push_back(spawn(ex, collect_audio(*svc, config("slow " + std::to_string(i)))));
        co_await sleep_for(100ms);
        EXPECT_EQ(svc->semaphore.available(), 0u);
        const auto start = std::chrono::steady_clock::now();
        std::string eighth;
        try {
            co_await collect_audio(*svc, config("eighth"));
        } catch (const Error& e) {
            eighth = e.what();
        }
        EXPECT_EQ(eighth, kBusy);
        EXPECT_LT(std::chrono::steady_clock::now() - start, 50ms);
        std::string empty;
        try {
            co_await collect_audio(*svc, config(""));
        } catch (const Error& e) {
            empty = e.what();
        }
        EXPECT_EQ(empty, kBusy);
        const Bytes hit = co_await collect_audio(*svc, cached);  // no permit needed
        EXPECT_EQ(text_of(hit), edge.audio_for("already cached"));
        for (auto& t : seven) co_await t.join();
        EXPECT_EQ(svc->semaphore.available(), kSynthesisPermits);
        const Bytes later = co_await collect_audio(*svc, config("later"));
        EXPECT_FALSE(later.empty());
    }());
    EXPECT_EQ(failure_of(collect_audio(*svc, config(""))), "Text cannot be empty.");
}

TEST_F(SpeechTest, MethodsShapeTheirReplies) {
    auto svc = service();
    std::vector<std::string> labels;
    std::vector<Bytes> queued;
    std::optional<std::int64_t> next_id = 1;
    const Enqueue enqueue = [&](Bytes audio, std::string label) {
        labels.push_back(label);
        queued.push_back(std::move(audio));
        return next_id;
    };
    const Bytes spoken = run_sync(svc->generate_tts_handler(Json{{"text", "only text"}}, enqueue)).content();
    EXPECT_EQ(labels, std::vector<std::string>{"only text"});
    EXPECT_EQ(queued, std::vector<Bytes>{spoken});  // the audio alone, as replied
    EXPECT_EQ(text_of(spoken), edge.audio_for("only text"));
    EXPECT_EQ(edge.requests().at(0).voice,
              "Microsoft Server Speech Text to Speech Voice (zh-CN, XiaoyiNeural)");
    EXPECT_EQ(run_sync(svc->generate_tts_Generate_handler(Json{{"text", "only text"}})).content(), spoken);
    EXPECT_EQ(labels.size(), 1u);
    EXPECT_EQ(edge.connections(), 1);
    for (const Json& bad : {Json::object(), Json{{"text", nullptr}}, Json{{"text", ""}}}) {
        EXPECT_EQ(failure_of(svc->generate_tts_handler(bad, enqueue)), "The text content cannot be empty.");
        EXPECT_EQ(failure_of(svc->generate_tts_Generate_handler(bad)), "The text content cannot be empty.");
    }
    EXPECT_EQ(failure_of(svc->play_text_audio_rpc_handler(Json::object(), enqueue)), "Text cannot be empty.");
    EXPECT_THROW(run_sync(svc->play_text_audio_rpc_handler(Json{{"text", "x"}, {"speed", "fast"}}, enqueue)),
                 TypeError);
    EXPECT_EQ(run_sync(svc->play_text_audio_rpc_handler(Json{{"text", "played"}, {"pitch", 5}}, enqueue)), 1);
    EXPECT_EQ(edge.requests().back().pitch, "+5Hz");
    next_id = std::nullopt;  // a full queue
    EXPECT_EQ(run_sync(svc->play_text_audio_rpc_handler(Json{{"text", "played"}, {"pitch", 5}}, enqueue)),
              std::nullopt);
    EXPECT_EQ(run_sync(svc->generate_tts_handler(Json{{"text", "only text"}}, enqueue)).content(), spoken);
    EXPECT_EQ(labels, (std::vector<std::string>{"only text", "played", "played", "only text"}));
    ASSERT_EQ(queued.size(), 4u);
    EXPECT_EQ(text_of(queued[1]), edge.audio_for("played"));
    EXPECT_EQ(queued[3], spoken);
}

// The methods reply before their entry is written: a repeat meanwhile is answered from memory, the
// entry is in place once the service has ended, and a write that fails only says so.
TEST_F(SpeechTest, MethodsReplyBeforeTheirEntryIsWritten) {
    auto svc = service();
    const Enqueue enqueue = [](Bytes, std::string) { return std::optional<std::int64_t>(1); };
    const Json request{{"text", "reply first"}};
    const auto c = config("reply first");
    {
        HeldThreads held(svc->cache_executor(), CacheStore::kThreads);
        EXPECT_EQ(text_of(run_sync(svc->generate_tts_Generate_handler(request)).content()),
                  edge.audio_for("reply first"));
        EXPECT_FALSE(fs::exists(cache_file(c)));
        EXPECT_EQ(text_of(run_sync(svc->generate_tts_handler(request, enqueue)).content()),
                  edge.audio_for("reply first"));
        EXPECT_EQ(run_sync(svc->play_text_audio_rpc_handler(request, enqueue)), 1);
        EXPECT_EQ(edge.connections(), 1);
    }
    svc.reset();
    std::ifstream in(cache_file(c), std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), edge.audio_for("reply first"));

    const Json blocked{{"text", "blocked entry"}};
    fs::create_directory(cache_file(config("blocked entry")));
    svc = service();
    test::StdoutCapture out;
    EXPECT_EQ(text_of(run_sync(svc->generate_tts_Generate_handler(blocked)).content()),
              edge.audio_for("blocked entry"));
    svc.reset();
    const auto lines = out.lines();
    ASSERT_EQ(lines.size(), 1u) << ::testing::PrintToString(lines);
    EXPECT_EQ(lines[0].substr(0, std::string("缓存写入失败: [Errno 21]").size()), "缓存写入失败: [Errno 21]");
    svc = service();
    EXPECT_EQ(text_of(run_sync(svc->generate_tts_Generate_handler(blocked)).content()),
              edge.audio_for("blocked entry"));
    EXPECT_EQ(edge.connections(), 3);  // nothing was cached
}

TEST(SpeechSettings, ModeKeyMaskAndLines) {
    struct Case {
        const char* flag;
        const char* base;
        bool mode;
    };
    for (const auto& c : std::initializer_list<Case>{{"TRUE", "http://x", true},
                                                     {"True", "http://x", true},
                                                     {"true", "", false},
                                                     {"1", "http://x", false},
                                                     {"yes", "http://x", false}}) {
        TtsSettings s;
        s.enabled_custom_tts = c.flag;
        s.base_url = c.base;
        EXPECT_EQ(s.custom_mode(), c.mode) << c.flag << " " << c.base;
    }
    EXPECT_EQ(mask_api_key(""), "");
    EXPECT_EQ(mask_api_key("short-key"), "****");
    EXPECT_EQ(mask_api_key("sk-0123456789abcdefWXYZ"), "****WXYZ");
    TtsSettings s;
    s.enabled_custom_tts = "TRUE";
    s.api_key = "sk-0123456789abcdefWXYZ";
    test::StdoutCapture out;
    TtsService svc(s);
    EXPECT_EQ(out.lines(), (std::vector<std::string>{"TTS_BASE_URL: ", "TTS_API_KEY: ****WXYZ",
                                                     "ENABLED_CUSTOM_TTS: True"}));
}

}  // namespace
