// Speech figures through the real service, driven by a minimal blocking host on the raw socket
// (printed, not asserted; best of several runs):
//   - online synthesis of 1 MiB of audio from the local fake service, against a minimal client
//     reading the same stream straight from the fake;
//   - seven concurrent syntheses against one;
//   - a cache hit of a 1 MiB entry ("ttsGenerate"), against 1 MiB frames on the same link and
//     from a bare peer;
//   - the offline speech server's real-time factor.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "link/message_stream.hpp"
#include "link/rpc_message.hpp"
#include "net/http_client.hpp"
#include "net/websocket_client.hpp"
#include "raw_host.hpp"
#include "service_host/child_process.hpp"
#include "speech/edge_tts_protocol.hpp"
#include "support/fake_edge.hpp"
#include "support/run_sync.hpp"

using namespace std::chrono_literals;
using namespace ns;
using namespace ns::host;
using ns::testing::FakeEdge;
using ns::testing::run_sync;
using Clock = std::chrono::steady_clock;

namespace {

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// The fake's own streaming time: a bare client sends the two messages and reads to turn.end.
double direct_stream_ms(const FakeEdge& edge, const std::string& text) {
    return run_sync([&]() -> awaitable<double> {
        net::WebSocketOptions o;
        o.url = edge.wss_url() + "?TrustedClientToken=" + edge::kTrustedClientToken +
                "&ConnectionId=" + edge::connection_id() + "&Sec-MS-GEC=" +
                edge::sec_ms_gec(std::chrono::duration_cast<std::chrono::seconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count()) +
                "&Sec-MS-GEC-Version=" + edge::ClientVersion().sec_ms_gec_version();
        o.headers = {{"Pragma", "no-cache"},
                     {"Cache-Control", "no-cache"},
                     {"Origin", edge::kOrigin},
                     {"User-Agent", edge::ClientVersion().user_agent()},
                     {"Accept-Encoding", "gzip, deflate, br, zstd"},
                     {"Accept-Language", "en-US,en;q=0.9"},
                     {"Cookie", "muid=" + edge::muid() + ";"}};
        const auto start = Clock::now();
        auto ws = co_await net::WebSocket::connect(o);
        const std::string ts = "Fri Dec 12 2025 20:53:59 GMT+0000 (Coordinated Universal Time)";
        co_await ws.send_text(edge::speech_config_message(ts));
        co_await ws.send_text(edge::ssml_message(edge::connection_id(), ts,
                                                 edge::long_voice_name("zh-CN-XiaoyiNeural"), "+0%", "+0%",
                                                 "+0Hz", text));
        for (;;) {
            auto m = co_await ws.read(60s);
            if (!m || (!m->binary && edge::text_frame_path(m->data) == "turn.end")) break;
        }
        const double took = ms(Clock::now() - start);
        co_await ws.close();
        co_return took;
    }());
}

// The service with a minimal blocking host on the raw Unix socket (bench/raw_host.hpp): the
// figures are the service's, not a test harness's.
struct Service {
    std::string dir;
    int listener = -1, fd = -1;
    std::unique_ptr<ChildProcess> proc;
    Bytes inbox;  // reused for every reply
    std::uint32_t next_id = 1;

    Service(const std::string& build, const FakeEdge& edge) {
        char tmpl[] = "/tmp/nsbench.XXXXXX";
        dir = ::mkdtemp(tmpl);
        const std::string sock = dir + "/h.sock";
        listener = bench::listen_unix(sock);
        ProcessOptions o;
        o.argv = {build + "/native_service"};
        o.env["PIPE_NAME"] = sock;
        o.env["TMPDIR"] = dir;
        o.env["SSL_CERT_FILE"] = ns::testing::TestCerts::get().ca;
        o.env["EDGE_TTS_WSS_URL"] = edge.wss_url();
        o.env["EDGE_TTS_VOICES_URL"] = edge.voices_url();
        proc = std::make_unique<ChildProcess>(std::move(o));
        fd = bench::accept_within(listener, 30000);
        if (fd < 0) throw std::runtime_error("the service did not connect");
        bench::read_frame(fd, inbox);  // the greeting
    }
    ~Service() {
        ::close(fd);  // the end of the link ends the service
        proc->wait_exit(10s);
        ::close(listener);
        std::filesystem::remove_all(dir);
    }

    // A request frame, built before any timing starts.
    std::pair<UuidBytes, Bytes> request(const std::string& method, const Json& params) {
        const UuidBytes id = bench::id_of(next_id++);
        return {id, bench::json_request_frame(id, method, params)};
    }

    // The next reply (the service's own events are skipped): its ID and the size of its content,
    // which must be of the type `want` (any other reply is reported with its text).
    std::pair<UuidBytes, std::size_t> next_reply(std::uint8_t want = RpcContentTypes::BINARY) {
        for (;;) {
            const std::size_t n = bench::read_frame(fd, inbox);
            if (n < HEADER_SIZE) throw std::runtime_error("short message from the service");
            if (inbox[0] != RpcTypes::RESPONSE) continue;
            if (inbox[1] != want)
                throw std::runtime_error(
                    "reply: " +
                    std::string(reinterpret_cast<const char*>(inbox.data()) + HEADER_SIZE, n - HEADER_SIZE));
            UuidBytes id;
            std::memcpy(id.data(), inbox.data() + 2, id.size());
            return {id, n - HEADER_SIZE};
        }
    }

    std::size_t reply_size(const UuidBytes& id, std::uint8_t want = RpcContentTypes::BINARY) {
        for (;;) {
            const auto [got, size] = next_reply(want);
            if (got == id) return size;
        }
    }

    // Waits (at most 5 s) until the cache holds `n` entries.
    void wait_for_entries(std::size_t n) const {
        const auto until = Clock::now() + 5s;
        for (;;) {
            std::size_t entries = 0;
            std::error_code ec;
            for (const auto& e : std::filesystem::directory_iterator(dir + "/tts_cache", ec))
                entries += e.path().extension() == ".wav";
            if (entries >= n || Clock::now() > until) return;
            std::this_thread::sleep_for(1ms);
        }
    }

    // Round trip of one request whose reply is audio, in ms (the frame is built beforehand).
    double audio_call(const std::string& method, const Json& params) {
        auto [id, frame] = request(method, params);
        const auto start = Clock::now();
        bench::write_all(fd, frame);
        const std::size_t size = reply_size(id);
        const double took = ms(Clock::now() - start);
        if (size == 0) throw std::runtime_error("empty audio from " + method);
        return took;
    }
};

// A peer process that answers every frame with one prebuilt frame: the floor of a transfer in the
// direction of a cache hit's reply, with the same host code reading it.
struct BarePeer {
    int fd = -1;
    pid_t pid = -1;

    explicit BarePeer(const Bytes& reply) {
        int sv[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0)
            throw std::runtime_error("socketpair failed");
        pid = ::fork();
        if (pid == 0) {
            ::close(sv[0]);
            Bytes in;
            try {
                for (;;) {
                    bench::read_frame(sv[1], in);
                    bench::write_all(sv[1], reply);
                }
            } catch (...) {
            }
            ::_exit(0);
        }
        ::close(sv[1]);
        fd = sv[0];
    }
    ~BarePeer() {
        ::close(fd);
        ::waitpid(pid, nullptr, 0);
    }
};
Json text_request(const std::string& text, const std::string& voice = "zh-CN-XiaoyiNeural") {
    return Json::array({Json{{"text", text}, {"voice", voice}}});
}

}  // namespace

int main(int argc, char** argv) {
    const std::string build = argc > 1 ? argv[1] : ".";
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    ns::testing::ScopedEnv trust("SSL_CERT_FILE", ns::testing::TestCerts::get().ca);
    FakeEdge edge;
    edge.audio_bytes = 1 << 20;
    edge.frame_bytes = 8 << 10;
    Service svc(build, edge);
    std::printf(
        "best-of figures: the machine may be shared, and a busy machine slows single runs, not the best "
        "ones\n");

    // Online synthesis of 1 MiB: every text is new, so each request is a cache miss that streams
    // from the fake, replies with the audio and stores the entry. Twenty rounds: on a loaded
    // machine five left either best several milliseconds off now and then.
    double direct = 1e9, through = 1e9;
    for (int i = 0; i < 20; ++i) {
        direct = std::min(direct, direct_stream_ms(edge, "direct " + std::to_string(i)));
        through =
            std::min(through, svc.audio_call("ttsGenerate", text_request("online " + std::to_string(i))));
        // The entry is written after the reply; its flush (tens of ms on these VMs) is left to
        // end before the next pair, so that neither side of the pair pays for it.
        svc.wait_for_entries(static_cast<std::size_t>(i) + 1);
    }
    std::printf(
        "online synthesis of 1 MiB, best of 20 (ms): through the service %.1f | fake streaming to a bare "
        "client %.1f | ratio (target <= 1.1): %.2f\n",
        through, direct, through / direct);

    // Seven at once against one, with a stream that takes its time (20 frames, 10 ms apart).
    edge.audio_bytes = 160 << 10;
    edge.frame_delay_ms = 10;
    const double one = svc.audio_call("ttsGenerate", text_request("one alone"));
    std::vector<UuidBytes> ids;
    Bytes burst;
    for (int i = 0; i < 7; ++i) {
        auto [id, frame] = svc.request("ttsGenerate", text_request("seven " + std::to_string(i)));
        ids.push_back(id);
        burst.insert(burst.end(), frame.begin(), frame.end());
    }
    const auto start = Clock::now();
    bench::write_all(svc.fd, burst);
    for (int i = 0; i < 7; ++i)  // replies leave in the order requests finish
        if (std::find(ids.begin(), ids.end(), svc.next_reply().first) == ids.end())
            throw std::runtime_error("stray reply");
    const double seven = ms(Clock::now() - start);
    std::printf("seven concurrent syntheses (ms): %.1f | one alone: %.1f | ratio (target <= 1.5): %.2f\n",
                seven, one, seven / one);
    edge.frame_delay_ms = 0;

    // A 1 MiB cache hit. No method echoes its data, so it is set beside two transfers of a 1 MiB
    // frame, read or written by the same host code:
    //   - to the service: a 1 MiB binary request to an unknown method on the same link, answered
    //     with a short error. Same socket, same service, same framing and CRC work on its side,
    //     but the 1 MiB travels host -> service, against the hit's service -> host;
    //   - from a bare peer: a process that answers the hit's own request frame with a prebuilt
    //     frame of the hit's reply size. Same direction and bytes; no service, no file, no RPC.
    edge.audio_bytes = 1 << 20;
    svc.audio_call("ttsGenerate", text_request("cached"));
    // Hits of an entry written a while ago, as a phrase said again usually is: the first read
    // remembers its CRC once the file's times have settled, and later hits go from the file.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    svc.audio_call("ttsGenerate", text_request("cached"));
    const UuidBytes big_id = bench::id_of(0xB16);
    const Bytes big_request = FrameEncoder::frame(
        encode_message(RpcTypes::REQUEST, RpcContentTypes::BINARY, big_id,
                       encode_binary_request("noSuchMethod", Json::array(), Bytes(1 << 20, 0x5A))));
    auto [hit_id, hit_request] = svc.request("ttsGenerate", text_request("cached"));
    const Bytes hit_reply = FrameEncoder::frame(
        encode_message(RpcTypes::RESPONSE, RpcContentTypes::BINARY, hit_id, Bytes(edge.audio_bytes, 0x5A)));
    BarePeer peer(hit_reply);
    double hit = 1e9, to_service = 1e9, bare = 1e9;
    for (int i = 0; i < 20; ++i) {
        hit = std::min(hit, svc.audio_call("ttsGenerate", text_request("cached")));
        auto t = Clock::now();
        bench::write_all(svc.fd, big_request);
        svc.reply_size(big_id, RpcContentTypes::JSON);
        to_service = std::min(to_service, ms(Clock::now() - t));
        t = Clock::now();
        bench::write_all(peer.fd, hit_request);
        bench::read_frame(peer.fd, svc.inbox);
        bare = std::min(bare, ms(Clock::now() - t));
    }
    std::printf(
        "cache hit of 1 MiB, best of 20 (ms): %.2f | 1 MiB binary request to the service on the same link: "
        "%.2f | "
        "speed ratio (target >= 0.9): %.2f\n",
        hit, to_service, to_service / hit);
    std::printf("  the hit's reply frame (%zu bytes) from a bare peer: %.2f ms | speed ratio: %.2f\n",
                hit_reply.size(), bare, bare / hit);

    // The offline speech server's real-time factor.
    ProcessOptions so;
    so.argv = {build + "/speech_server", "--port", "0"};
    ChildProcess server(std::move(so));
    const auto line = server.wait_line(
        Stream::out, [](const std::string& l) { return l.find("listening") != std::string::npos; }, 30s);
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
            r.body = Json{{"text", paragraph}, {"voice", "en-us"}, {"speed", 0}, {"volume", 0}, {"pitch", 0}}
                         .dump();
            co_return co_await net::http_request(r);
        }());
        const double secs = std::chrono::duration<double>(Clock::now() - t).count();
        const double audio = double(res.body.size() - 44) / 2 / 22050;
        best_rtf = std::max(best_rtf, audio / secs);
    }
    std::printf("speech_server real-time factor (seconds of audio per second of work, best of 3): %.1f\n",
                best_rtf);
    server.signal(SIGTERM);
    server.wait_exit(10s);
    return 0;
}
