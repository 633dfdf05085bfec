// Figures for the back-end session, through the real service and the real backend_server:
//   1. a back-end call round trip through the service ("keyDeriveSha512", always a cache miss)
//      against a raw WebSocket-over-TLS request/reply to the same server;
//   2. 1,000 back-end events forwarded to the host: events per second and the added latency per
//      event against the raw client reading the same burst;
//   3. the service's memory after 10,000 chats across 100 users, then after "cleanupInactiveUsers".
// usage: backend_bench BUILD_DIR [N calls] [rounds of chats]
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

#include "backend/net_connector.hpp"
#include "core/encoding.hpp"
#include "core/task.hpp"
#include "service_host/child_process.hpp"
#include "service_host/host_link.hpp"

using namespace ns;
using namespace ns::host;
using namespace std::chrono;
using Clock = steady_clock;

namespace {

std::string build_dir;
const auto kWait = milliseconds(60000);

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
        auto line = proc->wait_line(Stream::out, [](const std::string& l) { return l.rfind("backend_server listening", 0) == 0; }, kWait);
        if (!line) throw std::runtime_error("backend_server did not start");
        port = static_cast<unsigned short>(std::stoi(line->substr(line->rfind(':') + 1)));
    }
};

struct Service {
    std::unique_ptr<HostLink> host;
    std::unique_ptr<ChildProcess> proc;
    Service(const std::string& dir, const Server& s, const std::string& name) {
        host = std::make_unique<HostLink>(dir + "/" + name + ".sock");
        ProcessOptions o;
        o.argv = {build_dir + "/native_service"};
        o.env["PIPE_NAME"] = dir + "/" + name + ".sock";
        o.env["WS_SERVER_HOST"] = "localhost:" + std::to_string(s.port);
        o.env["WS_CA_BUNDLE"] = s.ca;
        o.cwd = dir;
        proc = std::make_unique<ChildProcess>(std::move(o));
        if (!host->accept(kWait)) throw std::runtime_error("the service did not connect");
        host->wait_message([](const Message&) { return true; }, kWait);
    }
    Json call(const std::string& method, const Json& params) {
        auto r = host->wait_reply(host->request(method, params), kWait);
        if (!r || !r->json()) throw std::runtime_error("no reply to " + method);
        return *r->json();
    }
    long rss_kb() const {
        std::ifstream f("/proc/" + std::to_string(proc->pid()) + "/status");
        std::string line;
        while (std::getline(f, line))
            if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
        return -1;
    }
    std::size_t events() const {
        std::size_t n = 0;
        for (const auto& m : host->messages())
            n += m.type == RpcTypes::EVENT && m.json() && m.json()->value("event", "") == "websocket_event";
        return n;
    }
};

// The raw client: our connector straight to the server, no service in between.
struct RawResult {
    double calls_per_s = 0;
    double burst_ms = 0;
};

awaitable<void> raw_client(const Server* calls, const Server* burst, int n, RawResult* out) {
    auto connector = make_net_connector();
    auto ws = co_await connector->connect("wss://localhost:" + std::to_string(calls->port) + "/ws", {},
                                          connector->bundle_context(calls->ca));
    const auto t0 = Clock::now();
    for (int i = 0; i < n; ++i) {
        Json req = Json::object();
        req["id"] = uuid_text(uuid4());
        req["method"] = "key_derive_sha512";
        req["params"] = Json{{"input_key", "raw-" + std::to_string(i)}, {"key_length", 32}};
        co_await ws->send_text(to_wire(req));
        auto frame = co_await ws->read();
        if (!frame) throw std::runtime_error("closed");
    }
    out->calls_per_s = n / duration<double>(Clock::now() - t0).count();
    co_await ws->close();

    const auto b0 = Clock::now();
    auto bws = co_await connector->connect("wss://localhost:" + std::to_string(burst->port) + "/ws", {},
                                           connector->bundle_context(burst->ca));
    for (int i = 0; i < 1000; ++i) {
        auto frame = co_await bws->read();
        if (!frame) throw std::runtime_error("closed");
    }
    out->burst_ms = duration<double, std::milli>(Clock::now() - b0).count();
    co_await bws->close();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::cerr << "usage: backend_bench BUILD_DIR [N]\n";
        return 2;
    }
    build_dir = argv[1];
    const int n = argc > 2 ? std::stoi(argv[2]) : 500;
    const std::string dir = std::filesystem::temp_directory_path() / ("ns-bbench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    std::filesystem::create_directories(dir + "/b");
    try {
        Server server(dir, {});
        Server burst(dir + "/b", {"--event-burst", "1000"});

        RawResult raw;
        {
            asio::io_context io;
            auto t = spawn(io.get_executor(), raw_client(&server, &burst, n, &raw));
            io.run();
            if (auto e = t.exception()) std::rethrow_exception(e);
        }

        Service svc(dir, server, "calls");
        if (svc.call("connectWebsocket", Json::array({"bench"}))["success"] != true) throw std::runtime_error("connect failed");
        const auto t0 = Clock::now();
        for (int i = 0; i < n; ++i) {
            const Json r = svc.call("keyDeriveSha512", Json::array({{{"input_key", "svc-" + std::to_string(i)}}}));
            if (r["success"] != true) throw std::runtime_error("keyDeriveSha512 failed: " + to_wire(r));
        }
        const double svc_rate = n / duration<double>(Clock::now() - t0).count();
        std::printf("back-end call round trips, keyDeriveSha512 cache misses (per s): %.0f | raw WebSocket-over-TLS: %.0f | service / raw (target >= 0.5): %.2f\n",
                    svc_rate, raw.calls_per_s, svc_rate / raw.calls_per_s);

        Service ev(dir + "/b", burst, "events");
        const auto e0 = Clock::now();
        ev.call("connectWebsocket", Json::array({"bench"}));
        while (ev.events() < 1000) {
            if (Clock::now() - e0 > seconds(60)) throw std::runtime_error("events missing");
            std::this_thread::sleep_for(milliseconds(1));
        }
        const double ev_ms = duration<double, std::milli>(Clock::now() - e0).count();
        std::printf("1000 back-end events to the host: %.1f ms (%.0f events/s) | raw client reading them: %.1f ms | added latency per event: %.1f us\n",
                    ev_ms, 1000 / ev_ms * 1000, raw.burst_ms, (ev_ms - raw.burst_ms) * 1000 / 1000);

        // Rounds of 10,000 chats across 100 users, each followed by cleanupInactiveUsers: the
        // memory after each round shows whether the session holds on to anything.
        const int rounds = argc > 3 ? std::stoi(argv[3]) : 3;
        std::printf("service memory (RSS kB): before chats %ld", svc.rss_kb());
        for (int round = 0; round < rounds; ++round) {
            for (int i = 0; i < 10000; ++i) {
                const Json req = {{"user_id", "user-" + std::to_string(i % 100)}, {"content", "message number " + std::to_string(i)}};
                svc.call("chat", Json::array({req}));
            }
            const long full = svc.rss_kb();
            const auto entries = svc.call("getAllHistory", Json::array()).size();
            svc.call("cleanupInactiveUsers", Json::array({0}));
            const auto left = svc.call("getAllHistory", Json::array()).size();
            std::printf(" | round %d: %zu entries %ld, after cleanup (%zu left) %ld", round + 1, entries, full, left, svc.rss_kb());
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
