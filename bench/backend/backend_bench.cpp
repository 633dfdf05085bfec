// Figures for the back-end session, through the real service and the real backend_server:
//   1. a back-end call round trip through the service ("keyDeriveSha512", always a cache miss)
//      against a raw WebSocket-over-TLS request/reply to the same server, and against the two
//      links it crosses (the host link's own round trip, measured with an immediate method, plus
//      the raw one), the floor a relay cannot go under;
//   2. 1,000 back-end events forwarded to the host: events per second and the added latency per
//      event against the raw client reading the same burst;
//   3. the service's memory after 10,000 chats across 100 users, then after "cleanupInactiveUsers".
// The service's host end is the minimal blocking one of bench/raw_host.hpp (one thread, frames
// read straight off the socket, the service's log in a file), so that the figures measure the
// service and not a host's threads. Both figures alternate the service and the raw client in
// five rounds, so that load drifting during the run skews neither side; each prints the best
// round of each and the range of the per-round figure.
// usage: backend_bench BUILD_DIR [N calls] [rounds of chats] [events per burst]
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "backend/net_connector.hpp"
#include "core/encoding.hpp"
#include "core/task.hpp"
#include "raw_host.hpp"
#include "service_host/child_process.hpp"

extern char** environ;

using namespace ns;
using namespace ns::host;
using namespace std::chrono;
using Clock = steady_clock;

namespace {

std::string build_dir;
const auto kWait = milliseconds(60000);
constexpr int kRounds = 5;
int kEvents = 1000;  // per burst

double seconds_since(Clock::time_point t) { return duration<double>(Clock::now() - t).count(); }

struct Server {
    std::unique_ptr<ChildProcess> proc;
    unsigned short port = 0;
    std::string ca;
    Server(const std::string& dir, std::vector<std::string> args) {
        ca = dir + "/ca.pem";
        ProcessOptions o;
        o.argv = {build_dir + "/backend_server", "--port", "0", "--ca-out", ca};
        o.argv.insert(o.argv.end(), args.begin(), args.end());
        o.cwd = dir;
        proc = std::make_unique<ChildProcess>(std::move(o));
        auto line = proc->wait_line(
            Stream::out, [](const std::string& l) { return l.rfind("backend_server listening", 0) == 0; },
            kWait);
        if (!line) throw std::runtime_error("backend_server did not start");
        port = static_cast<unsigned short>(std::stoi(line->substr(line->rfind(':') + 1)));
    }
};

// The service with the host end of bench/raw_host.hpp; its output goes to `log`.
class Service {
public:
    Service(const std::string& dir, const Server& s, const std::string& name) {
        const std::string sock = dir + "/" + name + ".sock";
        listener_ = bench::listen_unix(sock);
        std::vector<std::string> env = {"PIPE_NAME=" + sock,
                                        "WS_SERVER_HOST=localhost:" + std::to_string(s.port),
                                        "WS_CA_BUNDLE=" + s.ca};
        for (char** e = environ; *e; ++e) {
            const std::string_view v(*e);
            if (v.rfind("PIPE_NAME=", 0) != 0 && v.rfind("WS_SERVER_HOST=", 0) != 0 &&
                v.rfind("WS_CA_BUNDLE=", 0) != 0)
                env.emplace_back(v);
        }
        std::vector<char*> envp;
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        const std::string log = dir + "/" + name + ".log";
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
        std::string exe = build_dir + "/native_service";
        char* argv[] = {exe.data(), nullptr};
        const int rc = posix_spawn(&pid_, exe.c_str(), &actions, nullptr, argv, envp.data());
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0) throw std::runtime_error("cannot start " + exe + ": " + std::strerror(rc));
        fd_ = bench::accept_within(listener_, int(kWait.count()));
        if (fd_ < 0) throw std::runtime_error("the service did not connect");
        bench::read_frame(fd_, buf_);  // the greeting
    }
    ~Service() {
        if (fd_ >= 0) ::close(fd_);
        ::close(listener_);
        // The service ends with its link; one that does not is killed.
        for (int i = 0; i < 500; ++i) {
            if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return;
            std::this_thread::sleep_for(milliseconds(10));
        }
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }

    void send(const Bytes& frame) { bench::write_all(fd_, frame); }
    UuidBytes request(const std::string& method, const Json& params) {
        const UuidBytes id = bench::id_of(++seq_);
        send(bench::json_request_frame(id, method, params));
        return id;
    }
    // The reply's payload (header and content) in buf(); messages before it are skipped.
    std::string_view reply_to(const UuidBytes& id) {
        for (;;) {
            const std::string_view p = frame();
            if (p.size() >= HEADER_SIZE && std::uint8_t(p[0]) == RpcTypes::RESPONSE &&
                std::equal(id.begin(), id.end(), p.begin() + 2,
                           [](std::uint8_t a, char b) { return a == std::uint8_t(b); }))
                return p;
        }
    }
    Json call(const std::string& method, const Json& params) {
        const std::string_view p = reply_to(request(method, params));
        auto j = parse_json(p.substr(HEADER_SIZE));
        if (!j) throw std::runtime_error("no JSON reply to " + method);
        return std::move(*j);
    }
    // The next frame's payload.
    std::string_view frame() {
        const std::size_t n = bench::read_frame(fd_, buf_);
        return {reinterpret_cast<const char*>(buf_.data()), n};
    }
    long rss_kb() const {
        std::ifstream f("/proc/" + std::to_string(pid_) + "/status");
        std::string line;
        while (std::getline(f, line))
            if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
        return -1;
    }

private:
    int listener_ = -1, fd_ = -1;
    pid_t pid_ = 0;
    Bytes buf_;
    std::uint32_t seq_ = 0;
};

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// The raw client: our connector straight to the server, no service in between; each phase runs
// to its end on the caller's thread.
class RawClient {
public:
    RawClient() : connector_(make_net_connector()) {}

    void open_calls(const Server& s) {
        run([](RawClient* self, const Server* s) -> awaitable<void> {
            self->ws_ =
                co_await self->connector_->connect("wss://localhost:" + std::to_string(s->port) + "/ws", {},
                                                   self->connector_->bundle_context(s->ca));
        }(this, &s));
    }
    void close_calls() {
        run([](RawClient* self) -> awaitable<void> { co_await self->ws_->close(); }(this));
    }
    void calls(const std::vector<std::string>& requests) {
        run([](RawClient* self, const std::vector<std::string>* requests) -> awaitable<void> {
            for (const auto& r : *requests) {
                co_await self->ws_->send_text(r);
                auto frame = co_await self->ws_->read();
                if (!frame) throw std::runtime_error("closed");
            }
        }(this, &requests));
    }
    // Connect, read the burst, close: as long as the service's connect and burst take.
    void burst(const Server& s) {
        run([](RawClient* self, const Server* s) -> awaitable<void> {
            auto ws = co_await self->connector_->connect("wss://localhost:" + std::to_string(s->port) + "/ws",
                                                         {}, self->connector_->bundle_context(s->ca));
            for (int i = 0; i < kEvents; ++i) {
                auto frame = co_await ws->read();
                if (!frame) throw std::runtime_error("closed");
            }
            co_await ws->close();
        }(this, &s));
    }

private:
    void run(awaitable<void> body) {
        io_.restart();
        auto t = spawn(io_.get_executor(), std::move(body));
        io_.run();
        if (auto e = t.exception()) std::rethrow_exception(e);
    }

    asio::io_context io_;
    std::shared_ptr<BackendConnector> connector_;
    std::shared_ptr<BackendConnection> ws_;
};

std::string raw_request(int i) {
    Json req = Json::object();
    req["id"] = uuid_text(uuid4());
    req["method"] = "key_derive_sha512";
    req["params"] = Json{{"input_key", "raw-" + std::to_string(i)}, {"key_length", 32}};
    return to_wire(req);
}

struct Range {
    double lo = 1e300, hi = -1e300;
    void add(double v) { lo = std::min(lo, v), hi = std::max(hi, v); }
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::cerr << "usage: backend_bench BUILD_DIR [N calls] [rounds of chats] [events per burst]\n";
        return 2;
    }
    build_dir = std::filesystem::absolute(argv[1]).string();
    const int n = argc > 2 ? std::stoi(argv[2]) : 1000;
    const int per_round = std::max(1, n / kRounds);
    if (argc > 4) kEvents = std::stoi(argv[4]);
    const std::string dir =
        std::filesystem::temp_directory_path() / ("ns-bbench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    std::filesystem::create_directories(dir + "/b");
    try {
        Server server(dir, {});
        Server burst(dir + "/b", {"--event-burst", std::to_string(kEvents)});
        RawClient raw;

        // Call round trips: every request is built before the clock starts, on both sides.
        Service svc(dir, server, "calls");
        if (svc.call("connectWebsocket", Json::array({"bench"}))["success"] != true)
            throw std::runtime_error("connect failed");
        raw.open_calls(server);
        double svc_best = 0, raw_best = 0, link_best = 0, floor_best = 0;
        Range ratio, floor_ratio;
        for (int round = 0; round < kRounds; ++round) {
            std::vector<Bytes> frames, link_frames;
            std::vector<UuidBytes> ids, link_ids;
            std::vector<std::string> texts;
            for (int i = 0; i < per_round; ++i) {
                const int k = round * per_round + i;
                ids.push_back(bench::id_of(1000000 + k));
                frames.push_back(
                    bench::json_request_frame(ids.back(), "keyDeriveSha512",
                                              Json::array({{{"input_key", "svc-" + std::to_string(k)}}})));
                texts.push_back(raw_request(k));
                link_ids.push_back(bench::id_of(3000000 + k));
                link_frames.push_back(
                    bench::json_request_frame(link_ids.back(), "getWebsocketStatus", Json::array()));
            }
            // The host link alone: an immediate method's round trip on the same link.
            const auto l0 = Clock::now();
            for (int i = 0; i < per_round; ++i) {
                svc.send(link_frames[i]);
                svc.reply_to(link_ids[i]);
            }
            const double link_rate = per_round / seconds_since(l0);
            const auto t0 = Clock::now();
            for (int i = 0; i < per_round; ++i) {
                svc.send(frames[i]);
                const std::string_view r = svc.reply_to(ids[i]);
                if (!starts_with(r.substr(HEADER_SIZE), R"({"success": true)"))
                    throw std::runtime_error("keyDeriveSha512 failed: " + std::string(r.substr(HEADER_SIZE)));
            }
            const double svc_rate = per_round / seconds_since(t0);
            const auto r0 = Clock::now();
            raw.calls(texts);
            const double raw_rate = per_round / seconds_since(r0);
            // A relay's call crosses both links one after the other: its rate can be at most this.
            const double floor_rate = 1 / (1 / link_rate + 1 / raw_rate);
            svc_best = std::max(svc_best, svc_rate);
            raw_best = std::max(raw_best, raw_rate);
            link_best = std::max(link_best, link_rate);
            floor_best = std::max(floor_best, floor_rate);
            ratio.add(svc_rate / raw_rate);
            floor_ratio.add(svc_rate / floor_rate);
        }
        raw.close_calls();
        std::printf(
            "back-end call round trips, keyDeriveSha512 cache misses, best of %d rounds (per s): %.0f | raw "
            "WebSocket-over-TLS: %.0f | service / raw (target >= 0.8): %.2f (rounds %.2f-%.2f)\n",
            kRounds, svc_best, raw_best, svc_best / raw_best, ratio.lo, ratio.hi);
        std::printf(
            "  host link alone (getWebsocketStatus): %.0f | both links one after the other: %.0f, %.2f of "
            "raw (the most a call through the service can reach) | service / both links: %.2f (rounds "
            "%.2f-%.2f)\n",
            link_best, floor_best, floor_best / raw_best, svc_best / floor_best, floor_ratio.lo,
            floor_ratio.hi);

        // Event bursts: each round a fresh connection of each side, whose opening is timed too.
        Service ev(dir + "/b", burst, "events");
        double ev_best = 1e300, raw_burst_best = 1e300;
        Range added;
        constexpr std::string_view kEventStart = R"({"event": "websocket_event")";
        for (int round = 0; round < kRounds; ++round) {
            const auto r0 = Clock::now();
            raw.burst(burst);
            const double raw_ms = seconds_since(r0) * 1000;

            const auto e0 = Clock::now();
            const UuidBytes id = ev.request("connectWebsocket", Json::array({"bench"}));
            int got = 0;
            bool replied = false;
            while (got < kEvents || !replied) {
                const std::string_view p = ev.frame();
                if (p.size() < HEADER_SIZE) continue;
                if (std::uint8_t(p[0]) == RpcTypes::EVENT && starts_with(p.substr(HEADER_SIZE), kEventStart))
                    ++got;
                if (std::uint8_t(p[0]) == RpcTypes::RESPONSE &&
                    std::equal(id.begin(), id.end(), p.begin() + 2,
                               [](std::uint8_t a, char b) { return a == std::uint8_t(b); })) {
                    if (!starts_with(p.substr(HEADER_SIZE), R"({"success": true)"))
                        throw std::runtime_error("connect failed");
                    replied = true;
                }
            }
            const double ev_ms = seconds_since(e0) * 1000;
            if (ev.call("disconnectWebsocket", Json::array())["success"] != true)
                throw std::runtime_error("disconnect failed");
            ev_best = std::min(ev_best, ev_ms);
            raw_burst_best = std::min(raw_burst_best, raw_ms);
            added.add((ev_ms - raw_ms) * 1000 / kEvents);
        }
        std::printf(
            "%d back-end events to the host, best of %d rounds: %.1f ms (%.0f events/s) | raw client reading "
            "them: %.1f ms | added latency per event (target <= 20 us): %.1f us (rounds %.1f-%.1f)\n",
            kEvents, kRounds, ev_best, kEvents / ev_best * 1000, raw_burst_best,
            (ev_best - raw_burst_best) * 1000 / kEvents, added.lo, added.hi);

        // Rounds of 10,000 chats across 100 users, each followed by cleanupInactiveUsers: the
        // memory after each round shows whether the session holds on to anything.
        const int rounds = argc > 3 ? std::stoi(argv[3]) : 3;
        std::printf("service memory (RSS kB): before chats %ld", svc.rss_kb());
        for (int round = 0; round < rounds; ++round) {
            for (int i = 0; i < 10000; ++i) {
                const Json req = {{"user_id", "user-" + std::to_string(i % 100)},
                                  {"content", "message number " + std::to_string(i)}};
                svc.call("chat", Json::array({req}));
            }
            const long full = svc.rss_kb();
            const auto entries = svc.call("getAllHistory", Json::array()).size();
            svc.call("cleanupInactiveUsers", Json::array({0}));
            const auto left = svc.call("getAllHistory", Json::array()).size();
            std::printf(" | round %d: %zu entries %ld, after cleanup (%zu left) %ld", round + 1, entries,
                        full, left, svc.rss_kb());
        }
        std::printf("\n");
    } catch (const std::exception& e) {
        std::cerr << "backend_bench: " << e.what() << "\n";
        std::filesystem::remove_all(dir);
        return 1;
    }
    std::filesystem::remove_all(dir);
    return 0;
}
