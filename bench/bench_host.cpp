// The host end for scripts/bench: serves a Unix socket, starts the real service against it, and
// measures round trips, the system calls the service makes per request (perf or strace attached
// for a phase), concurrency, the largest frame, a large JSON request and the replies to small
// requests while that request is freed, with plain blocking socket calls and frames built by our
// link code ahead of time, so the figures are the link and the service. Baselines measured on the
// same machine in the same run: a raw socket ping-pong of the same byte counts (in rounds
// alternating with the service's), a raw transfer of the largest frame's bytes, the CRC-32 rates.
// Prints plain "name: value" lines, each figure with its target.
//
//   bench_host --service PATH/native_service [--seconds 2] [--log FILE] [--phases a,b,...]
// Phases (all by default): crc, parse, sequential, syscalls, concurrent, large, json. The
// service's part of a phase can be profiled alone: perf record -p PID while only it runs.
#include <fcntl.h>
#include <spawn.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <sys/un.h>
#include <chrono>
#include <cstdio>
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/errors.hpp"
#include "core/json.hpp"
#include "link/crc32.hpp"
#include "link/message_stream.hpp"
#include "link/rpc_message.hpp"
#include "raw_host.hpp"

extern char** environ;

namespace {

using namespace ns;
using namespace ns::bench;
using Clock = std::chrono::steady_clock;

// An unknown method: its "Method not found" reply comes straight from dispatch.
constexpr const char* kMethod = "bench.unknown";

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

void line(const std::string& name, const std::string& value) {
    std::printf("%s: %s\n", name.c_str(), value.c_str());
}

std::string fixed(double v, int digits = 2) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", digits, v);
    return buf;
}

struct Options {
    std::string service;
    std::string log = "/dev/null";
    double seconds = 2.0;
    std::set<std::string> phases = {"crc", "parse", "sequential", "syscalls", "concurrent", "large", "json"};
    bool runs(const char* phase) const { return phases.count(phase) > 0; }
};

// ---- CRC-32 ----

struct CrcFigures {
    double ours = 0, zlib = 0, bytewise = 0;
};

template <class F>
double gb_per_s(const std::vector<std::uint8_t>& buf, F crc) {
    std::uint32_t sink = 0;
    std::size_t bytes = 0;
    const auto start = Clock::now();
    do {
        sink ^= crc(buf.data(), buf.size());
        bytes += buf.size();
    } while (seconds_since(start) < 0.2);
    const double s = seconds_since(start);
    if (sink == 0x12345678u) std::puts("");  // keeps the loop observable
    return double(bytes) / s / 1e9;
}

// Best of five alternating runs each: a busy machine slows single runs, not the best ones.
CrcFigures measure_crc() {
    std::vector<std::uint8_t> buf(16 << 20);
    std::mt19937_64 rng(1);
    for (auto& b : buf) b = static_cast<std::uint8_t>(rng());
    CrcFigures f;
    for (int round = 0; round < 5; ++round) {
        f.zlib = std::max(f.zlib, gb_per_s(buf, [](const std::uint8_t* p, std::size_t n) {
                              return static_cast<std::uint32_t>(::crc32(0L, p, static_cast<uInt>(n)));
                          }));
        f.ours = std::max(
            f.ours, gb_per_s(buf, [](const std::uint8_t* p, std::size_t n) { return ns::crc32(p, n); }));
    }
    f.bytewise = gb_per_s(buf, [](const std::uint8_t* p, std::size_t n) { return ns::crc32_bytewise(p, n); });
    return f;
}

// ---- raw ping-pong baseline ----

// Sequential round trips of `request` bytes out and `reply` bytes back between two processes.
double raw_round_trips_per_s(std::size_t request, std::size_t reply, double seconds) {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) throw Error("socketpair failed");
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(sv[0]);
        std::vector<std::uint8_t> in(request), out(reply, 0x22);
        while (full_io(sv[1], in.data(), in.size(), false) && full_io(sv[1], out.data(), out.size(), true)) {
        }
        ::_exit(0);
    }
    ::close(sv[1]);
    std::vector<std::uint8_t> out(request, 0x11), in(reply);
    std::size_t n = 0;
    const auto start = Clock::now();
    while (seconds_since(start) < seconds) {
        for (int i = 0; i < 100; ++i) {
            full_io(sv[0], out.data(), out.size(), true);
            full_io(sv[0], in.data(), in.size(), false);
        }
        n += 100;
    }
    const double rate = double(n) / seconds_since(start);
    ::close(sv[0]);
    ::waitpid(child, nullptr, 0);
    return rate;
}

// The same bytes as one write from another process, read into one reused buffer in reads of at
// most 1 MiB and answered with one byte: the socket's own cost for the largest frame (best of 4).
double raw_transfer_best_s(std::size_t bytes) {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) throw Error("socketpair failed");
    constexpr int kRounds = 4;
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(sv[0]);
        std::vector<std::uint8_t> out(bytes, 0x33);
        std::uint8_t ack = 0;
        for (int i = 0; i < kRounds; ++i)
            if (!full_io(sv[1], out.data(), out.size(), true) || !full_io(sv[1], &ack, 1, false)) break;
        ::_exit(0);
    }
    ::close(sv[1]);
    std::vector<std::uint8_t> in(bytes);
    double best = 1e9;
    for (int i = 0; i < kRounds; ++i) {
        const auto t0 = Clock::now();
        for (std::size_t at = 0; at < bytes;) {
            const ssize_t k =
                ::read(sv[0], in.data() + at, std::min<std::size_t>(std::size_t(1) << 20, bytes - at));
            if (k <= 0) throw Error("raw transfer failed");
            at += std::size_t(k);
        }
        best = std::min(best, seconds_since(t0));
        std::uint8_t ack = 1;
        full_io(sv[0], &ack, 1, true);
    }
    ::close(sv[0]);
    ::waitpid(child, nullptr, 0);
    return best;
}

// ---- system calls of the service ----

// Counts the system calls of a process (every thread) from start() to stop(): with perf's syscall
// tracepoints, counted in the kernel without slowing the process down, or else with strace -c,
// whose stops change the timing (a read that would find nothing may then find the next request).
class SyscallCounter {
public:
    // The names whose counts are shown one by one; the rest counts in the total.
    static constexpr const char* kNamed[] = {"epoll_wait", "recvfrom",  "sendto", "read",
                                             "write",      "epoll_ctl", "futex"};

    static std::string tool_path(const char* name) {
        for (const std::string dir : {"/usr/bin/", "/bin/", "/usr/sbin/"})
            if (::access((dir + name).c_str(), X_OK) == 0) return dir + name;
        return {};
    }

    // Which tool counts ("perf" or "strace"); empty when neither could be started.
    std::string start(pid_t pid) {
        out_ = (std::filesystem::temp_directory_path() / ("ns-bench-calls-" + std::to_string(::getpid())))
                   .string();
        const std::string target = std::to_string(pid);
        if (const std::string perf = tool_path("perf"); !perf.empty()) {
            std::string events = "raw_syscalls:sys_enter";
            for (const char* n : kNamed) events += std::string(",syscalls:sys_enter_") + n;
            if (spawn({perf, "stat", "-x", ",", "-o", out_, "-e", events, "-p", target})) {
                // perf attaches at once; an idle service makes no calls meanwhile.
                std::this_thread::sleep_for(std::chrono::milliseconds(300));
                if (waitpid(tool_, nullptr, WNOHANG) == 0) return tool_name_ = "perf";
                tool_ = 0;
            }
        }
        if (const std::string strace = tool_path("strace"); !strace.empty()) {
            if (spawn({strace, "-f", "-c", "-q", "-o", out_, "-p", target})) {
                const auto start = Clock::now();
                while (seconds_since(start) < 5) {
                    if (all_traced(pid)) return tool_name_ = "strace";
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
                }
                stop();
            }
        }
        return {};
    }

    // Calls by name, "total" among them, since start().
    std::map<std::string, double> stop() {
        std::map<std::string, double> calls;
        if (tool_ <= 0) return calls;
        ::kill(tool_, SIGINT);
        ::waitpid(tool_, nullptr, 0);
        tool_ = 0;
        std::ifstream in(out_);
        std::string row;
        while (std::getline(in, row)) {
            if (tool_name_ == "perf") {
                // count,unit,event,...
                std::vector<std::string> f;
                std::istringstream fields(row);
                for (std::string w; std::getline(fields, w, ',');) f.push_back(w);
                if (f.size() < 3 || f[0].empty() || !std::isdigit(static_cast<unsigned char>(f[0][0])))
                    continue;
                std::string name = f[2];
                if (name == "raw_syscalls:sys_enter")
                    name = "total";
                else if (name.starts_with("syscalls:sys_enter_"))
                    name = name.substr(19);
                calls[name] = std::stod(f[0]);
            } else {
                // % time, seconds, usecs/call, calls, [errors], name
                std::vector<std::string> f;
                std::istringstream fields(row);
                for (std::string w; fields >> w;) f.push_back(w);
                if (f.size() < 5 || f[0] == "%" || f[0].starts_with("-")) continue;
                calls[f.back()] = std::stod(f[3]);
            }
        }
        ::unlink(out_.c_str());
        return calls;
    }

private:
    bool spawn(std::vector<std::string> args) {
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        const int rc = posix_spawn(&tool_, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0) tool_ = 0;
        return rc == 0;
    }

    static bool all_traced(pid_t pid) {
        std::error_code ec;
        bool any = false;
        for (const auto& task :
             std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
            std::ifstream status(task.path() / "status");
            std::string row;
            bool traced = false;
            while (std::getline(status, row))
                if (row.starts_with("TracerPid:")) traced = std::stol(row.substr(10)) != 0;
            if (!traced) return false;
            any = true;
        }
        return any;
    }

    pid_t tool_ = 0;
    std::string tool_name_;
    std::string out_;
};

// ---- the service, driven by a minimal blocking host ----

pid_t start_service(const Options& o, const std::string& socket_path) {
    std::vector<std::string> env_strings = {"PIPE_NAME=" + socket_path};
    for (char** e = environ; *e; ++e)
        if (std::strncmp(*e, "PIPE_NAME=", 10) != 0) env_strings.emplace_back(*e);
    std::vector<char*> envp;
    for (auto& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, o.log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::string exe = o.service;
    char* argv[] = {exe.data(), nullptr};
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw Error("cannot start " + exe + ": " + std::strerror(rc));
    return pid;
}

Bytes request_frame(const UuidBytes& id) { return bench::json_request_frame(id, kMethod, Json::array()); }

void expect_not_found(const RpcMessage& m, const UuidBytes& id) {
    const Json* j = std::get_if<Json>(&m.content);
    if (m.type != RpcTypes::RESPONSE || m.id != id || !j || !j->is_object() ||
        j->value("error", "") != std::string("Method not found: ") + kMethod)
        throw Error("unexpected reply from the service");
}

struct ServiceFigures {
    double round_trips_per_s = 0, raw_per_s = 0;
    std::size_t request_frame = 0, reply_frame = 0;
    std::size_t traced_requests = 0;      // 0: not measured
    std::map<std::string, double> calls;  // during those requests
    std::string calls_counted_by;
    int concurrent_sent = 0, concurrent_answered = 0;
    double concurrent_ms = 0;
    std::size_t large_frame = 0;
    double large_best_s = 0;
    std::size_t json_request = 0, json_members = 0;
    double json_best_s = 0;
    std::size_t after_json_requests = 0;  // small requests answered while the large one was freed
    double after_json_worst_s = 0, after_json_median_s = 0;
};

// An object of `n` small members, {"k0": 0, "k1": 1, ...}, as request params.
std::string members_text(std::size_t n) {
    std::string s = "{";
    for (std::size_t i = 0; i < n; ++i) {
        if (i) s += ", ";
        s += "\"k" + std::to_string(i) + "\": " + std::to_string(i);
    }
    return s + "}";
}

// Members parsed per second for an object of `n` members (best of a few runs).
double members_per_s(std::size_t n) {
    const std::string text = members_text(n);
    double best = 1e9;
    for (int i = 0; i < (n > 100000 ? 3 : 200); ++i) {
        const auto t0 = Clock::now();
        auto v = parse_json(text);
        if (!v || v->size() != n) throw Error("JSON parse failed");
        best = std::min(best, seconds_since(t0));
    }
    return double(n) / best;
}

ServiceFigures drive(const Options& o, int fd, pid_t service) {
    ServiceFigures f;
    const RpcMessage greeting = read_message(fd);
    if (greeting.type != RpcTypes::EVENT || !std::holds_alternative<std::string>(greeting.content))
        throw Error("no greeting from the service");

    const UuidBytes id = id_of(1);
    const Bytes one = request_frame(id);
    f.request_frame = one.size();
    Json rep = Json::object();
    rep["error"] = std::string("Method not found: ") + kMethod;
    f.reply_frame =
        FrameEncoder::frame(encode_message(RpcTypes::RESPONSE, RpcContentTypes::JSON, id, rep)).size();

    auto exchange = [&] {
        write_all(fd, one);
        expect_not_found(read_message(fd), id);
    };
    for (int i = 0; i < 1000; ++i) exchange();  // warm-up
    // Five rounds, each the service and then the raw ping-pong for a fifth of the time: the best
    // of each, so that a machine whose load drifts during the run skews neither side.
    if (o.runs("sequential")) {
        for (int round = 0; round < 5; ++round) {
            std::size_t n = 0;
            const auto start = Clock::now();
            while (seconds_since(start) < o.seconds / 5) {
                for (int i = 0; i < 100; ++i) exchange();
                n += 100;
            }
            f.round_trips_per_s = std::max(f.round_trips_per_s, double(n) / seconds_since(start));
            f.raw_per_s =
                std::max(f.raw_per_s, raw_round_trips_per_s(f.request_frame, f.reply_frame, o.seconds / 5));
        }
    }

    // The same sequential requests with every system call of the service counted.
    if (o.runs("syscalls")) {
        SyscallCounter counter;
        f.calls_counted_by = counter.start(service);
        if (!f.calls_counted_by.empty()) {
            constexpr std::size_t kTraced = 10000;
            for (std::size_t i = 0; i < kTraced; ++i) exchange();
            f.calls = counter.stop();
            f.traced_requests = kTraced;
        }
    }
    if (!o.runs("concurrent") && !o.runs("large") && !o.runs("json")) return f;

    // 200 requests in flight at once (one write), five rounds; every ID must be answered once.
    double best = 1e9;
    for (int round = 0; round < (o.runs("concurrent") ? 5 : 0); ++round) {
        Bytes burst;
        for (std::uint32_t i = 0; i < 200; ++i) {
            const Bytes fr = request_frame(id_of(1000 * (round + 1) + i));
            burst.insert(burst.end(), fr.begin(), fr.end());
        }
        std::vector<int> seen(200, 0);
        const auto t0 = Clock::now();
        write_all(fd, burst);
        for (int i = 0; i < 200; ++i) {
            const RpcMessage m = read_message(fd);
            std::uint32_t n_id = 0;
            std::memcpy(&n_id, m.id.data(), sizeof n_id);
            const std::uint32_t index = n_id - 1000 * (round + 1);
            if (index < 200) {
                expect_not_found(m, id_of(n_id));
                if (seen[index]++ == 0) ++f.concurrent_answered;
            }
        }
        best = std::min(best, seconds_since(t0));
        f.concurrent_sent += 200;
    }
    f.concurrent_ms = best * 1e3;

    // The largest frame the service accepts: payload plus payload CRC fill its 50 MiB receive
    // limit exactly. Built once, before timing: the figure is the link and the service.
    const std::size_t payload = MessageStream::kDefaultMaxBufferSize - 4;
    const std::size_t overhead =
        HEADER_SIZE + 4 + std::strlen(kMethod) + 4 + 2;  // header, lengths, name, "[]"
    const UuidBytes large_id = id_of(7);
    const Bytes big = FrameEncoder::frame(
        encode_message(RpcTypes::REQUEST, RpcContentTypes::BINARY, large_id,
                       encode_binary_request(kMethod, Json::array(), Bytes(payload - overhead, 0x33))));
    if (big.size() != payload + 12) throw Error("large frame size");
    f.large_frame = big.size();
    f.large_best_s = 1e9;
    for (int i = 0; i < (o.runs("large") ? 4 : 0); ++i) {
        const auto t0 = Clock::now();
        write_all(fd, big);
        expect_not_found(read_message(fd), large_id);
        f.large_best_s = std::min(f.large_best_s, seconds_since(t0));
    }

    if (!o.runs("json")) return f;
    // A request of about 50 MiB whose params are one object of small members: parsed on the
    // event loop, so its cost is what every other reply waits for. Once it is answered, small
    // requests follow one at a time for a second: their worst reply time is what freeing the
    // large one costs the others.
    std::size_t members = 0;
    std::string params = "[{";
    while (params.size() < 50 * 1000 * 1000) {
        if (members) params += ", ";
        params += "\"k" + std::to_string(members) + "\": " + std::to_string(members);
        ++members;
    }
    params += "}]";
    const UuidBytes json_id = id_of(8);
    const std::string body = std::string("{\"method\": \"") + kMethod + "\", \"params\": " + params + "}";
    const Bytes json_frame = FrameEncoder::frame(
        encode_message(RpcTypes::REQUEST, RpcContentTypes::JSON, json_id, Bytes(body.begin(), body.end())));
    f.json_request = json_frame.size();
    f.json_members = members;
    f.json_best_s = 1e9;
    std::vector<double> after;
    for (int i = 0; i < 2; ++i) {
        const auto t0 = Clock::now();
        write_all(fd, json_frame);
        expect_not_found(read_message(fd), json_id);
        f.json_best_s = std::min(f.json_best_s, seconds_since(t0));
        const auto answered = Clock::now();
        while (seconds_since(answered) < 1.0) {
            const auto t1 = Clock::now();
            exchange();
            after.push_back(seconds_since(t1));
        }
    }
    std::sort(after.begin(), after.end());
    f.after_json_requests = after.size();
    f.after_json_worst_s = after.back();
    f.after_json_median_s = after[after.size() / 2];
    return f;
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string k = argv[i];
        if (k == "--service")
            o.service = argv[i + 1];
        else if (k == "--seconds")
            o.seconds = std::stod(argv[i + 1]);
        else if (k == "--log")
            o.log = argv[i + 1];
        else if (k == "--phases") {
            o.phases.clear();
            std::istringstream list(argv[i + 1]);
            for (std::string p; std::getline(list, p, ',');) o.phases.insert(p);
        }
    }
    if (o.service.empty()) {
        std::fprintf(stderr,
                     "usage: bench_host --service PATH [--seconds S] [--log FILE] [--phases a,b,...]\n");
        return 2;
    }
    std::setvbuf(stdout, nullptr, _IOLBF, 0);

    if (o.runs("crc")) {
        const CrcFigures crc = measure_crc();
        line("crc32 ours (GB/s)", fixed(crc.ours));
        line("crc32 zlib (GB/s)", fixed(crc.zlib));
        line("crc32 bytewise table (GB/s)", fixed(crc.bytewise));
        line("crc32 ours / zlib (target >= 0.9)", fixed(crc.ours / crc.zlib));
    }
    if (o.runs("parse")) {
        const double small = members_per_s(1000), large = members_per_s(1000000);
        line("JSON parse, 1,000 members (members/s)", fixed(small, 0));
        line("JSON parse, 1,000,000 members (members/s)", fixed(large, 0));
        line("JSON parse, per-member cost 1,000,000 / 1,000 (target <= 2: linear)", fixed(small / large));
    }

    const std::string path =
        (std::filesystem::temp_directory_path() / ("ns-bench-" + std::to_string(::getpid()) + ".sock"))
            .string();
    ::unlink(path.c_str());
    const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener, 1) != 0) {
        std::perror("bench_host: listen");
        return 1;
    }
    const pid_t service = start_service(o, path);
    int status = 0;
    ServiceFigures f;
    try {
        const int fd = ::accept(listener, nullptr, nullptr);
        if (fd < 0) throw Error("accept failed");
        f = drive(o, fd, service);
        ::close(fd);  // the end of the link ends the service
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_host: %s (service log: %s)\n", e.what(), o.log.c_str());
        ::kill(service, SIGTERM);
        ::waitpid(service, &status, 0);
        ::unlink(path.c_str());
        return 1;
    }
    ::waitpid(service, &status, 0);
    ::close(listener);
    ::unlink(path.c_str());

    line("request / reply frame (bytes)",
         std::to_string(f.request_frame) + " / " + std::to_string(f.reply_frame));
    if (o.runs("sequential")) {
        const double raw = f.raw_per_s;
        line("service round trips, sequential, best of 5 rounds (per s)", fixed(f.round_trips_per_s, 0));
        line("raw socket ping-pong, same bytes, best of 5 rounds alternating with the service (per s)",
             fixed(raw, 0));
        line("service / raw (target >= 0.8)", fixed(f.round_trips_per_s / raw));
    }
    if (o.runs("syscalls")) {
        if (f.traced_requests == 0) {
            line("system calls per request",
                 "not measured (neither perf nor strace could attach: scripts/bootstrap test)");
        } else {
            const double n = double(f.traced_requests);
            std::string each;
            for (const auto& [name, count] : f.calls) {
                if (name == "total" || count / n < 0.005) continue;
                each += (each.empty() ? "" : ", ") + name + " " + fixed(count / n);
            }
            line("system calls per request",
                 fixed(f.calls["total"] / n) + " (target <= 4; " + f.calls_counted_by + " over " +
                     std::to_string(f.traced_requests) + " sequential requests: " + each + ")");
        }
    }
    if (o.runs("concurrent")) {
        line("concurrent requests answered",
             std::to_string(f.concurrent_answered) + " of " + std::to_string(f.concurrent_sent) +
                 " (5 rounds of 200; lost " + std::to_string(f.concurrent_sent - f.concurrent_answered) +
                 ")");
        line("200 concurrent requests, best round (ms)", fixed(f.concurrent_ms));
    }
    if (o.runs("large")) {
        line("largest frame: bytes on the wire", std::to_string(f.large_frame));
        line("largest frame written, received, checked and answered, best of 4 (ms)",
             fixed(f.large_best_s * 1e3, 1));
        line("largest frame throughput (GB/s, target >= 2)",
             fixed(double(f.large_frame) / f.large_best_s / 1e9));
        line("raw socket transfer of the same bytes, best of 4 (GB/s)",
             fixed(double(f.large_frame) / raw_transfer_best_s(f.large_frame) / 1e9));
    }
    if (o.runs("json")) {
        line("JSON request of small members: bytes / members",
             std::to_string(f.json_request) + " / " + std::to_string(f.json_members));
        line("JSON request answered, best of 2 (s, target < 2)", fixed(f.json_best_s, 3));
        line(
            "small requests in the second after it was answered, 2 rounds",
            std::to_string(f.after_json_requests) + ", median " + fixed(f.after_json_median_s * 1e3) + " ms");
        line("worst reply while the large request is freed (ms, target <= 20)",
             fixed(f.after_json_worst_s * 1e3, 1));
    }
    line("service exit status", WIFEXITED(status) ? std::to_string(WEXITSTATUS(status)) : "signal");
    return 0;
}
