// What a host that stops reading costs the service: the real native_service, a cached 1 MiB
// speech entry, and a host that sends N "ttsGenerate" requests for it, reads nothing for a while,
// then reads every reply. Prints the service's peak memory (VmHWM) before, while the host does
// not read and after it has read everything, and checks that every reply arrived, once, whole.
//
//   slow_host_bench --service PATH/native_service [--requests 2000] [--stall-seconds 2] [--log FILE]
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/encoding.hpp"
#include "raw_host.hpp"

// Seeds a private temp directory with the cached entry, starts the service with its socket and
// TMPDIR pointing there, and talks to it through the blocking helpers of ns::bench. One warm-up
// request comes first, then a memory reading, then the burst from a writer thread while the main
// thread only sleeps. The main thread afterwards reads the replies, striking each id off a set of
// open requests. Three memory_of snapshots (before, during, after) supply the printed figures, so
// their order relative to the burst matters.
extern char** environ;

namespace {

using namespace ns;
using namespace ns::bench;
using Clock = std::chrono::steady_clock;

// The service's peak and current resident memory, in bytes (VmHWM, VmRSS).
std::map<std::string, std::size_t> memory_of(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::map<std::string, std::size_t> out;
    for (std::string line; std::getline(in, line);) {
        // The prefix must stand at the start of the line, and stoul skips the padding and stops at
        // " kB": "VmRSS:   5120 kB" gives 5120 * 1024 = 5242880.
        for (const char* key : {"VmHWM", "VmRSS"})
            if (line.rfind(std::string(key) + ":", 0) == 0)
                out[key] = std::stoul(line.substr(line.find(':') + 1)) * 1024;
    }
    // A key whose line was absent, as for a process that has exited, is missing from the map, and
    // the callers' at() then throws.
    return out;
}

// Decimal megabytes, so the 1 MiB entry counts as 1.05 MB.
double mb(std::size_t bytes) { return double(bytes) / 1e6; }

pid_t start_service(const std::string& exe, const std::vector<std::string>& extra_env,
                    const std::string& log) {
    std::vector<std::string> env(extra_env);
    // Inherited copies of the three names set by the caller are dropped, so the child sees one
    // value for each.
    for (char** e = environ; *e; ++e) {
        const std::string s = *e;
        const std::string name = s.substr(0, s.find('='));
        if (name != "PIPE_NAME" && name != "TMPDIR" && name != "EDGE_TTS_WSS_URL") env.push_back(s);
    }
    // These pointers lead into the strings of env, which must not grow or change from here until
    // the spawn.
    std::vector<char*> envp;
    for (auto& s : env) envp.push_back(s.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // Comes after the open of descriptor 1, so stderr joins stdout in the log; in the other order
    // it would stay on the bench's own stdout.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::string path = exe;
    char* argv[] = {path.data(), nullptr};
    pid_t pid = 0;
    // posix_spawn returns the error number instead of setting errno, hence strerror(rc).
    const int rc = posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw Error("cannot start " + exe + ": " + std::strerror(rc));
    return pid;
}

}  // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    std::string service, log = "/dev/null";
    int requests = 2000;
    double stall = 2.0;
    // Options are read in pairs; an unknown pair is skipped, and a last flag without a value is
    // ignored.
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string a = argv[i];
        if (a == "--service") service = argv[i + 1];
        if (a == "--requests") requests = std::stoi(argv[i + 1]);
        if (a == "--stall-seconds") stall = std::stod(argv[i + 1]);
        if (a == "--log") log = argv[i + 1];
    }
    if (service.empty()) {
        std::fprintf(
            stderr,
            "usage: slow_host_bench --service PATH [--requests N] [--stall-seconds S] [--log FILE]\n");
        return 2;
    }
    char tmpl[] = "/tmp/nsslow.XXXXXX";
    if (!::mkdtemp(tmpl)) return 1;
    // mkdtemp fills in the X's of tmpl in place, so the name is copied only after it.
    const std::string dir = tmpl;
    try {
        // The entry the service's cache holds for {"text": "cached"} with the default voice.
        const std::string cache = dir + "/tmp/tts_cache";
        std::filesystem::create_directories(cache);
        ::chmod((dir + "/tmp").c_str(), 0700);
        ::chmod(cache.c_str(), 0700);
        Bytes audio(1 << 20);
        // i * 7 alone repeats every 256 bytes, making all 4 KiB blocks equal. Adding i / 4096,
        // which runs from 0 to 255 here, makes each block differ: byte 0 is 0, byte 4096 is 1. A
        // swapped or repeated block therefore fails the memcmp.
        for (std::size_t i = 0; i < audio.size(); ++i) audio[i] = std::uint8_t(i * 7 + i / 4096);
        std::ofstream(cache + "/" + md5_hex("cached_zh-CN-XiaoyiNeural_0_0_0") + ".wav", std::ios::binary)
            .write(reinterpret_cast<const char*>(audio.data()), std::streamsize(audio.size()));

        const std::string socket_path = dir + "/h.sock";
        // Listening before the service starts means its connect finds the socket in place.
        const int listener = listen_unix(socket_path);
        ::signal(SIGPIPE, SIG_IGN);
        const pid_t pid = start_service(
            service,
            {"PIPE_NAME=" + socket_path, "TMPDIR=" + dir + "/tmp", "EDGE_TTS_WSS_URL=wss://127.0.0.1:9/edge"},
            log);
        const int fd = accept_within(listener, 30000);
        if (fd < 0) throw Error("the service did not connect");
        Bytes inbox;
        read_frame(fd, inbox);  // the greeting

        Json params = Json::array({Json::object({{"text", "cached"}})});
        auto check_reply = [&](std::set<std::uint32_t>& open) {
            for (;;) {
                const std::size_t n = read_frame(fd, inbox);
                // Frames other than responses are passed over. The size test comes first because
                // inbox is reused and may hold bytes of an earlier frame beyond n.
                if (n < HEADER_SIZE || inbox[0] != RpcTypes::RESPONSE) continue;
                std::uint32_t id = 0;
                // Mirrors id_of, which copies the number into the first four id bytes in the same
                // byte order.
                std::memcpy(&id, inbox.data() + 2, sizeof id);
                if (inbox[1] != RpcContentTypes::BINARY || n - HEADER_SIZE != audio.size() ||
                    std::memcmp(inbox.data() + HEADER_SIZE, audio.data(), audio.size()) != 0)
                    throw Error("reply " + std::to_string(id) + " is not the entry: " +
                                std::string(reinterpret_cast<const char*>(inbox.data()) + HEADER_SIZE,
                                            std::min<std::size_t>(n - HEADER_SIZE, 200)));
                // erase returns 0 both for an id never sent and for one already answered, so
                // duplicates end the run too.
                if (!open.erase(id))
                    throw Error("reply to an unknown or answered request " + std::to_string(id));
                return;
            }
        };
        // A hit first, read at once: the entry's CRC is then known, as for a phrase said again.
        {
            std::set<std::uint32_t> open{0};
            write_all(fd, json_request_frame(id_of(0), "ttsGenerate", params));
            check_reply(open);
        }
        // Taken after the warm-up hit, so what that first request cost is not counted as growth.
        const auto before = memory_of(pid);

        std::vector<Bytes> frames;
        std::set<std::uint32_t> open;
        for (int i = 1; i <= requests; ++i) {
            frames.push_back(json_request_frame(id_of(std::uint32_t(i)), "ttsGenerate", params));
            open.insert(std::uint32_t(i));
        }
        // The host's writes may back up into its own socket: they go from a thread of their own.
        std::thread writer([&] {
            for (const auto& f : frames) write_all(fd, f);
        });
        const auto stalled = Clock::now();
        std::this_thread::sleep_for(std::chrono::duration<double>(stall));
        const auto during = memory_of(pid);
        const double stall_s = std::chrono::duration<double>(Clock::now() - stalled).count();

        const auto reading = Clock::now();
        for (int i = 0; i < requests; ++i) check_reply(open);
        const double read_s = std::chrono::duration<double>(Clock::now() - reading).count();
        // By now each request has been answered, hence written, so the join does not wait on a
        // full socket.
        writer.join();
        const auto after = memory_of(pid);

        std::printf(
            "host that stops reading: %d ttsGenerate requests for a cached 1 MiB entry, nothing read for "
            "%.1f s, "
            "then everything\n",
            requests, stall_s);
        // Growth: the peak above what the service held just before the burst (its start-up peak
        // may lie higher than that).
        const std::size_t base = before.at("VmRSS");
        // The sizes are unsigned: a peak below base must give 0, not wrap to a huge number.
        auto growth = [base](std::size_t peak) { return peak > base ? peak - base : 0; };
        std::printf(
            "  service memory (MB): resident before %.1f (peak so far %.1f) | while the host did not read: "
            "resident %.1f, peak %.1f | after reading everything: peak %.1f\n",
            mb(base), mb(before.at("VmHWM")), mb(during.at("VmRSS")), mb(during.at("VmHWM")),
            mb(after.at("VmHWM")));
        std::printf(
            "  peak above the resident memory before: %.1f MB, %.1f times the mark of %.1f MB waiting for "
            "the host "
            "(target: a few)\n",
            mb(growth(after.at("VmHWM"))),
            double(growth(after.at("VmHWM"))) / double(MessageStream::kSendHighWater),
            mb(MessageStream::kSendHighWater));
        // With the default 2000 requests the volume is 2000 * 1.048576 = 2097 MB, so a read of 2 s
        // prints about 1049 MB/s.
        std::printf("  replies: %d of %d, each the entry, read in %.2f s (%.0f MB/s)\n",
                    requests - int(open.size()), requests, read_s,
                    double(requests) * double(audio.size()) / 1e6 / read_s);
        ::close(fd);
        ::close(listener);
        // Waits without a time limit for the service to exit once its link is closed; the
        // directory it uses is removed only after that.
        int status = 0;
        ::waitpid(pid, &status, 0);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "slow_host_bench: %s\n", e.what());
        std::filesystem::remove_all(dir);
        return 1;
    }
    std::filesystem::remove_all(dir);
    return 0;
}
