// Playback figures of the real service, driven over a Unix socket by our host link: its idle
// memory after start (from /proc/PID/smaps_rollup), the event loop's latency (getQueueCount round
// trips, back to back) while a 40 MB FLAC pushed as a host event starts playing, and the service's
// peak memory growth for that entry. The output is an ALSA file device writing to /dev/null.
// Needs sox on PATH to make the FLAC.
//
//   playback_service_bench --service PATH/native_service
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/encoding.hpp"
#include "service_host/child_process.hpp"
#include "service_host/host_link.hpp"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
using namespace ns;
using namespace ns::host;

namespace {

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// A "Key:  value kB" field of a /proc file, in bytes; 0 when absent.
std::size_t proc_kb(const std::string& path, const std::string& key) {
    std::ifstream in(path);
    std::string k;
    std::size_t v = 0;
    while (in >> k) {
        if (k == key + ":") {
            in >> v;
            return v * 1024;
        }
    }
    return 0;
}

double mb(std::size_t bytes) { return double(bytes) / (1024.0 * 1024.0); }

struct RoundTrips {
    std::vector<double> ms;
    std::vector<Clock::time_point> at;  // when each call was sent
    double worst() const { return ms.empty() ? 0 : *std::max_element(ms.begin(), ms.end()); }
    double median() const {
        if (ms.empty()) return 0;
        auto v = ms;
        std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
        return v[v.size() / 2];
    }
};

// Back-to-back getQueueCount calls until `until` returns true.
RoundTrips round_trips(HostLink& host, const std::function<bool()>& until) {
    RoundTrips r;
    while (!until()) {
        const auto t = Clock::now();
        if (!host.wait_reply(host.request("getQueueCount"), 10s))
            throw std::runtime_error("no reply to getQueueCount");
        r.ms.push_back(ms(Clock::now() - t));
        r.at.push_back(t);
    }
    return r;
}

bool notified(const HostLink& host, const std::string& event) {
    for (const auto& m : host.messages()) {
        const Json* j = m.json();
        if (m.type == RpcTypes::EVENT && j && j->is_object() && j->value("event", "") == event) return true;
    }
    return false;
}

int run(const std::string& service_path) {
    char tmpl[] = "/tmp/nspbb.XXXXXX";
    const std::string dir = ::mkdtemp(tmpl);
    struct Cleanup {
        std::string d;
        ~Cleanup() {
            std::error_code ec;
            fs::remove_all(d, ec);
        }
    } cleanup{dir};

    const std::string flac = dir + "/noise.flac";
    if (std::system(
            ("sox -n -r 44100 -c 2 -b 16 " + flac + " synth 435 whitenoise >/dev/null 2>&1").c_str()) != 0) {
        std::printf("service playback: skipped (sox missing)\n");
        return 0;
    }
    std::ifstream in(flac, std::ios::binary);
    const Bytes audio{std::istreambuf_iterator<char>(in), {}};
    const std::size_t pcm_bytes = std::size_t(435) * 44100 * 2 * 2;

    fs::create_directories(dir + "/home");
    const std::string conf =
        "pcm.null { type null }\npcm.!default { type file; slave.pcm \"null\"; file \"/dev/null\"; format "
        "\"raw\" }\n";
    std::ofstream(dir + "/home/.asoundrc") << conf;
    std::ofstream(dir + "/asound.conf") << conf;

    HostLink host(dir + "/h.sock");
    ProcessOptions o;
    o.argv = {service_path};
    o.env["PIPE_NAME"] = dir + "/h.sock";
    o.env["HOME"] = dir + "/home";
    o.env["ALSA_CONFIG_PATH"] = dir + "/asound.conf";
    o.cwd = dir;
    ChildProcess service(std::move(o));
    if (!host.accept(30s) || !host.wait_message([](const Message&) { return true; }, 30s)) {
        std::printf("service playback: the service did not connect\n");
        return 1;
    }
    const std::string proc = "/proc/" + std::to_string(service.pid());

    // Idle: after the greeting and a second of nothing.
    std::this_thread::sleep_for(1s);
    std::printf("idle service memory: PSS %.1f MB, private dirty %.1f MB (smaps_rollup)\n",
                mb(proc_kb(proc + "/smaps_rollup", "Pss")),
                mb(proc_kb(proc + "/smaps_rollup", "Private_Dirty")));

    const auto idle_until = Clock::now() + 1s;
    const RoundTrips idle = round_trips(host, [&] { return Clock::now() >= idle_until; });
    std::printf("getQueueCount round trip, idle: median %.2f ms, worst %.2f ms (%zu calls)\n", idle.median(),
                idle.worst(), idle.ms.size());

    const std::size_t rss_before = proc_kb(proc + "/status", "VmRSS");
    const auto sent = Clock::now();
    host.send_message(RpcTypes::EVENT, RpcContentTypes::BINARY, uuid4(), audio);
    const auto handed = Clock::now();
    Clock::time_point added{}, started{};
    // Until the entry is queued (the link still takes in the event), then its start and first two
    // seconds of playing.
    const RoundTrips all = round_trips(host, [&] {
        if (added == Clock::time_point{} && notified(host, "playback_add")) added = Clock::now();
        if (started == Clock::time_point{} && notified(host, "playback_start")) started = Clock::now();
        return started != Clock::time_point{} && Clock::now() - started >= 2s;
    });
    const std::size_t peak = proc_kb(proc + "/status", "VmHWM");
    RoundTrips receiving, playing;
    // The first call, sent right behind the event, counts as taking it in even when the entry was
    // queued before its reply came.
    for (std::size_t i = 0; i < all.ms.size(); ++i)
        (i == 0 || all.at[i] < added ? receiving : playing).ms.push_back(all.ms[i]);
    std::printf(
        "getQueueCount round trip while the service takes in a %.1f MB FLAC event (handed to the socket in "
        "%.0f ms, queued %.0f ms after that): worst %.2f ms (%zu calls)\n",
        mb(audio.size()), ms(handed - sent), ms(added - handed), receiving.worst(), receiving.ms.size());
    std::printf(
        "getQueueCount round trip while that entry starts playing (from playback_add to 2 s after "
        "playback_start): median %.2f ms, worst %.2f ms (%zu calls)\n",
        playing.median(), playing.worst(), playing.ms.size());
    std::printf(
        "service peak memory growth for that entry: %.1f MB (the encoded file is %.1f MB, its PCM %.1f MB)\n",
        mb(peak > rss_before ? peak - rss_before : 0), mb(audio.size()), mb(pcm_bytes));

    host.close();
    service.wait_exit(30s);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::string service;
    for (int i = 1; i + 1 < argc; ++i)
        if (std::string(argv[i]) == "--service") service = argv[i + 1];
    if (service.empty()) {
        std::fprintf(stderr, "usage: playback_service_bench --service PATH/native_service\n");
        return 2;
    }
    try {
        return run(service);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "playback_service_bench: %s\n", e.what());
        return 1;
    }
}
