// Speech figures through the real service (printed, not asserted):
//   - online synthesis of ~1 MB of audio from the local fake service, against a minimal client
//     reading the same stream straight from the fake;
//   - seven concurrent syntheses against one;
//   - a cache hit of a 1 MB entry ("ttsGenerate"), against a 1 MB binary request on the same link;
//   - the offline speech server's real-time factor.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "net/http_client.hpp"
#include "net/websocket_client.hpp"
#include "service_host/child_process.hpp"
#include "service_host/host_link.hpp"
#include "speech/edge_tts_protocol.hpp"
#include "support/fake_edge.hpp"
#include "support/run_sync.hpp"

using namespace std::chrono_literals;
using namespace ns;
using namespace ns::host;
using ns::testing::FakeEdge;
using Clock = std::chrono::steady_clock;

namespace {

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// The fake's own streaming time: a bare client sends the two messages and reads to turn.end.
double direct_stream_ms(const FakeEdge& edge, const std::string& text) {
    return run_sync([&]() -> awaitable<double> {
        net::WebSocketOptions o;
        o.url = edge.wss_url() + "?TrustedClientToken=" + edge::kTrustedClientToken + "&ConnectionId=" + edge::connection_id() +
                "&Sec-MS-GEC=" +
                edge::sec_ms_gec(std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count()) +
                "&Sec-MS-GEC-Version=" + edge::kSecMsGecVersion;
        o.headers = {{"Pragma", "no-cache"}, {"Cache-Control", "no-cache"}, {"Origin", edge::kOrigin},
                     {"User-Agent", edge::kUserAgent}, {"Accept-Encoding", "gzip, deflate, br, zstd"},
                     {"Accept-Language", "en-US,en;q=0.9"}, {"Cookie", "muid=" + edge::muid() + ";"}};
        const auto start = Clock::now();
        auto ws = co_await net::WebSocket::connect(o);
        const std::string ts = "Fri Dec 12 2025 20:53:59 GMT+0000 (Coordinated Universal Time)";
        co_await ws.send_text(edge::speech_config_message(ts));
        co_await ws.send_text(edge::ssml_message(edge::connection_id(), ts,
                                                 edge::long_voice_name("zh-CN-XiaoyiNeural"), "+0%", "+0%", "+0Hz", text));
        for (;;) {
            auto m = co_await ws.read(60s);
            if (!m || (!m->binary && edge::text_frame_path(m->data) == "turn.end")) break;
        }
        const double took = ms(Clock::now() - start);
        co_await ws.close();
        co_return took;
    }());
}

struct Service {
    std::string dir;
    std::unique_ptr<HostLink> host;
    std::unique_ptr<ChildProcess> proc;

    Service(const std::string& build, const FakeEdge& edge, std::map<std::string, std::optional<std::string>> env = {}) {
        char tmpl[] = "/tmp/nsbench.XXXXXX";
        dir = ::mkdtemp(tmpl);
        const std::string sock = dir + "/h.sock";
        host = std::make_unique<HostLink>(sock);
        ProcessOptions o;
        o.argv = {build + "/native_service"};
        o.env["PIPE_NAME"] = sock;
        o.env["TMPDIR"] = dir;
        o.env["SSL_CERT_FILE"] = ns::testing::TestCerts::get().ca;
        o.env["EDGE_TTS_WSS_URL"] = edge.wss_url();
        o.env["EDGE_TTS_VOICES_URL"] = edge.voices_url();
        for (auto& [k, v] : env) o.env[k] = v;
        proc = std::make_unique<ChildProcess>(std::move(o));
        if (!host->accept(30s) || !host->wait_message([](const Message&) { return true; }, 30s))
            throw std::runtime_error("the service did not connect");
    }
    ~Service() {
        host.reset();
        proc->wait_exit(10s);
        std::filesystem::remove_all(dir);
    }
    // Round trip of one request, in ms; the reply's size.
    std::pair<double, std::size_t> call(const std::string& method, const Json& params) {
        const auto start = Clock::now();
        auto r = host->wait_reply(host->request(method, params), 120s);
        if (!r) throw std::runtime_error("no reply to " + method);
        const Bytes* b = std::get_if<Bytes>(&r->content);
        return {ms(Clock::now() - start), b ? b->size() : 0};
    }
};

Json text_request(const std::string& text, const std::string& voice = "zh-CN-XiaoyiNeural") {
    return Json::array({Json{{"text", text}, {"voice", voice}}});
}

}  // namespace

int main(int argc, char** argv) {
    const std::string build = argc > 1 ? argv[1] : ".";
    ns::testing::ScopedEnv trust("SSL_CERT_FILE", ns::testing::TestCerts::get().ca);
    FakeEdge edge;
    edge.audio_bytes = 1 << 20;
    edge.frame_bytes = 8 << 10;
    Service svc(build, edge);

    // Online synthesis of 1 MB.
    double direct = 1e9, through = 1e9;
    for (int i = 0; i < 5; ++i) {
        direct = std::min(direct, direct_stream_ms(edge, "direct " + std::to_string(i)));
        through = std::min(through, svc.call("ttsGenerate", text_request("online " + std::to_string(i))).first);
    }
    std::printf("online synthesis of 1 MiB, best of 5 (ms): through the service %.1f | fake streaming to a bare client %.1f | ratio (target <= 1.1): %.2f\n",
                through, direct, through / direct);

    // Seven at once against one, with a stream that takes its time (20 frames, 10 ms apart).
    edge.audio_bytes = 160 << 10;
    edge.frame_delay_ms = 10;
    const double one = svc.call("ttsGenerate", text_request("one alone")).first;
    const auto start = Clock::now();
    std::vector<UuidBytes> ids;
    for (int i = 0; i < 7; ++i) ids.push_back(svc.host->request("ttsGenerate", text_request("seven " + std::to_string(i))));
    for (const auto& id : ids)
        if (!svc.host->wait_reply(id, 120s)) throw std::runtime_error("no reply");
    const double seven = ms(Clock::now() - start);
    std::printf("seven concurrent syntheses (ms): %.1f | one alone: %.1f | ratio (target <= 1.5): %.2f\n", seven, one, seven / one);
    edge.frame_delay_ms = 0;

    // A 1 MB cache hit against 1 MB on the same link.
    edge.audio_bytes = 1 << 20;
    svc.call("ttsGenerate", text_request("cached"));
    double hit = 1e9, echo = 1e9;
    const Bytes mb(1 << 20, 0x5A);
    for (int i = 0; i < 20; ++i) {
        hit = std::min(hit, svc.call("ttsGenerate", text_request("cached")).first);
        const auto t = Clock::now();
        svc.host->wait_reply(svc.host->request_binary("noSuchMethod", Json::array(), mb), 60s);
        echo = std::min(echo, ms(Clock::now() - t));
    }
    std::printf("cache hit of 1 MiB, best of 20 (ms): %.2f | 1 MiB binary request on the same link: %.2f | speed ratio (target >= 0.8): %.2f\n",
                hit, echo, echo / hit);

    // The offline speech server's real-time factor.
    ProcessOptions so;
    so.argv = {build + "/speech_server", "--port", "0"};
    ChildProcess server(std::move(so));
    const auto line = server.wait_line(Stream::out, [](const std::string& l) { return l.find("listening") != std::string::npos; }, 30s);
    if (!line) throw std::runtime_error("speech_server did not start");
    const std::string base = line->substr(line->find("http://"));
    const std::string paragraph =
        "Speech synthesis turns written text into spoken words. This paragraph is long enough to give a "
        "steady measure of how fast the offline engine works compared with the length of the audio it makes.";
    double best_rtf = 0;
    for (int i = 0; i < 3; ++i) {
        const auto t = Clock::now();
        auto res = run_sync([&]() -> awaitable<net::HttpResponse> {
            net::HttpRequest r;
            r.method = "POST";
            r.url = base + "/tts";
            r.body = Json{{"text", paragraph}, {"voice", "en-us"}, {"speed", 0}, {"volume", 0}, {"pitch", 0}}.dump();
            co_return co_await net::http_request(r);
        }());
        const double secs = std::chrono::duration<double>(Clock::now() - t).count();
        const double audio = double(res.body.size() - 44) / 2 / 22050;
        best_rtf = std::max(best_rtf, audio / secs);
    }
    std::printf("speech_server real-time factor (seconds of audio per second of work, best of 3): %.1f\n", best_rtf);
    server.signal(SIGTERM);
    server.wait_exit(10s);
    return 0;
}
