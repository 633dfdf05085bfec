// Figures for the Windows build under Wine:
//   round trips per second through native_service.exe over a named pipe (a request for an unknown
//   method, answered "Method not found"), against a raw named-pipe ping-pong of the same bytes
//   between this program and a copy of itself in the same prefix;
//   the round trip of the largest frame the service accepts (request to reply), beside a raw
//   transfer of the same bytes to a copy of this program reading as the service does.
// Usage: win_bench native_service.exe [seconds]   (internal: win_bench --pong|--sink PIPE SIZE)
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <cstdio>

#include "host_pipe.hpp"
#include "link/frame_encoder.hpp"
#include "link/rpc_message.hpp"

using namespace ns;
using namespace ns::wintest;
using Clock = std::chrono::steady_clock;

namespace {

std::string pipe_name(const char* what) {
    return "\\\\.\\pipe\\ns-bench-" + std::to_string(GetCurrentProcessId()) + "-" + what;
}

// The raw peer: reads units of `size` bytes (in reads of at most `chunk`, as the service does)
// until the link ends, and answers each with its bytes again (`echo`) or with a single byte.
int peer(const std::string& name, std::size_t size, std::size_t chunk, bool echo) {
    HANDLE h =
        CreateFileW(wide(name).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return 1;
    Bytes buf(size);
    for (;;) {
        std::size_t got = 0;
        while (got < size) {
            DWORD n = 0;
            const auto want = static_cast<DWORD>(std::min(size - got, chunk));
            if (!ReadFile(h, buf.data() + got, want, &n, nullptr) || n == 0) return 0;
            got += n;
        }
        DWORD n = 0;
        if (!WriteFile(h, buf.data(), static_cast<DWORD>(echo ? size : 1), &n, nullptr)) return 0;
    }
}

// Starts this program as the raw peer of a pipe served by `host`.
bool start_peer(HostPipe& host, const std::string& name, const std::string& mode, std::size_t size) {
    char self[MAX_PATH];
    GetModuleFileNameA(nullptr, self, MAX_PATH);
    std::string cmd = "\"" + std::string(self) + "\" " + mode + " " + name + " " + std::to_string(size);
    STARTUPINFOA si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!CreateProcessA(nullptr, cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
        std::printf("cannot start the raw peer\n");
        return false;
    }
    CloseHandle(pi.hProcess);
    CloseHandle(pi.hThread);
    return host.accept(30s);
}

Bytes request_frame(const Content& content, std::uint8_t content_type) {
    return FrameEncoder::frame(encode_message(RpcTypes::REQUEST, content_type, uuid4(), content));
}

bool read_reply(HostPipe& host) {
    auto u = read_unit(host, 60s);
    return u && !u->protocol;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 4 && std::string(argv[1]) == "--pong") return peer(argv[2], std::stoul(argv[3]), 4096, true);
    if (argc >= 4 && std::string(argv[1]) == "--sink")
        return peer(argv[2], std::stoul(argv[3]), 1 << 20, false);
    if (argc < 2) {
        std::printf("usage: win_bench native_service.exe [seconds]\n");
        return 2;
    }
    const std::string exe = argv[1];
    const double seconds = argc > 2 ? std::stod(argv[2]) : 2.0;

    Json req = Json::object();
    req["method"] = "noSuchMethod";
    req["params"] = Json::array();
    const Bytes frame = request_frame(req, RpcContentTypes::JSON);

    // The service and a raw ping-pong of one request's bytes with a second Windows program take
    // turns in short bursts; the best burst of each counts, so that load from elsewhere on the
    // machine weighs on both alike.
    const std::string raw_name = pipe_name("raw");
    HostPipe raw(raw_name);
    if (!start_peer(raw, raw_name, "--pong", frame.size())) return 1;
    const std::string name = pipe_name("service");
    HostPipe host(name);
    Service svc(exe, name);
    if (!host.accept(30s) || !read_unit(host)) {
        std::printf("the service did not connect\n");
        return 1;
    }
    // Round trips per second over one burst; 0 when the peer stops answering.
    auto burst = [&](const std::function<bool()>& round_trip) {
        std::size_t n = 0;
        const auto start = Clock::now();
        const auto length = std::chrono::duration<double>(seconds / 6);
        while (Clock::now() - start < length) {
            if (!round_trip()) return 0.0;
            ++n;
        }
        return n / std::chrono::duration<double>(Clock::now() - start).count();
    };
    double raw_rate = 0, rate = 0;
    for (int round = 0; round < 6; ++round) {
        raw_rate =
            std::max(raw_rate, burst([&] { return raw.write_all(frame) && raw.read_exact(frame.size()); }));
        rate = std::max(rate, burst([&] { return host.write_all(frame) && read_reply(host); }));
    }
    raw.close();
    std::printf(
        "service round trips, sequential (per s, best of 6 bursts): %.0f | raw pipe ping-pong: %.0f | "
        "service / raw (target >= 0.5): %.2f\n",
        rate, raw_rate, raw_rate > 0 ? rate / raw_rate : 0.0);

    // The largest frame: a binary request whose payload is the receive limit.
    const std::size_t overhead = HEADER_SIZE + 4 + 12 + 4 + 2;
    const Bytes big =
        request_frame(encode_binary_request("noSuchMethod", Json::array(),
                                            Bytes(MessageStream::kDefaultMaxBufferSize - overhead, 0x42)),
                      RpcContentTypes::BINARY);
    double raw_best = 1e9;
    {
        const std::string raw_name = pipe_name("sink");
        HostPipe raw(raw_name);
        if (!start_peer(raw, raw_name, "--sink", big.size())) return 1;
        for (int i = 0; i < 4; ++i) {
            const auto t0 = Clock::now();
            raw.write_all(big, 60s);
            if (!raw.read_exact(1, 60s)) break;
            raw_best = std::min(raw_best, std::chrono::duration<double>(Clock::now() - t0).count());
        }
        raw.close();
    }
    double best = 1e9;
    for (int i = 0; i < 4; ++i) {
        const auto t0 = Clock::now();
        host.write_all(big, 60s);
        if (!read_reply(host)) break;
        best = std::min(best, std::chrono::duration<double>(Clock::now() - t0).count());
    }
    std::printf(
        "largest frame (%zu bytes on the wire, request to reply), best of 4 (ms): %.1f | throughput (GB/s, "
        "target >= 0.5): %.2f"
        " | raw transfer of the same bytes: %.2f GB/s\n",
        big.size(), best * 1e3, big.size() / best / 1e9, big.size() / raw_best / 1e9);
    host.close();
    const auto code = svc.wait_exit(30s);
    return code == 0u ? 0 : 1;
}
