#pragma once
// A PulseAudio daemon of our own with a null sink that the default ALSA device plays to, and a
// recorder of what the sink plays (8 kHz mono): real-time pacing for the playback tests and
// benchmarks. Needs pulseaudio, pactl and parec (pulseaudio-utils, libasound2-plugins).
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace pulsesink {

using namespace std::chrono_literals;

inline std::vector<std::uint8_t> read_file(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}
inline void write_file(const std::string& p, const std::string& text) {
    std::ofstream(p, std::ios::binary) << text;
}

inline constexpr int kRate = 8000;  // the recording's

inline bool have(const char* tool) {
    return std::system((std::string("command -v ") + tool + " >/dev/null 2>&1").c_str()) == 0;
}

inline pid_t start_process(const std::vector<std::string>& argv, const std::string& out,
                           const std::string& err) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    return pid;
}

inline void end_process(pid_t pid, int sig) {
    if (pid <= 0) return;
    kill(pid, sig);
    for (int i = 0; i < 300; ++i) {
        if (waitpid(pid, nullptr, WNOHANG) == pid) return;
        std::this_thread::sleep_for(10ms);
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

inline bool quiet(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

// A PulseAudio daemon of our own with a null sink, the default ALSA device routed to it.
class PulseSink {
public:
    static inline std::string skip_reason;
    static inline std::string dir;
    static inline pid_t daemon = -1;

    static void start() {
        if (!have("pulseaudio") || !have("pactl") || !have("parec")) {
            skip_reason = "pulseaudio is not installed";
            return;
        }
        char tmpl[] = "/tmp/pa.XXXXXX";  // short: the socket path limit is 108 characters
        dir = mkdtemp(tmpl);
        std::filesystem::create_directories(dir + "/run");
        std::filesystem::create_directories(dir + "/home");
        std::filesystem::permissions(dir + "/run", std::filesystem::perms::owner_all);
        write_file(dir + "/pa.pa",
                   "load-module module-null-sink sink_name=testsink rate=48000 channels=2\n"
                   "load-module module-native-protocol-unix auth-anonymous=1 socket=" +
                       dir +
                       "/run/native\n"
                       "set-default-sink testsink\n");
        write_file(dir + "/client.conf", "autospawn = no\n");
        const std::string asound = "pcm.!default { type pulse }\nctl.!default { type pulse }\n";
        write_file(dir + "/home/.asoundrc", asound);
        write_file(dir + "/asound.conf", asound);
        const std::pair<const char*, std::string> env[] = {
            {"HOME", dir + "/home"},
            {"XDG_RUNTIME_DIR", dir + "/run"},
            {"PULSE_RUNTIME_PATH", dir + "/run"},
            {"PULSE_STATE_PATH", dir + "/home/state"},
            {"XDG_CONFIG_HOME", dir + "/home/.config"},
            {"PULSE_SERVER", "unix:" + dir + "/run/native"},
            {"PULSE_CLIENTCONFIG", dir + "/client.conf"},
            {"ALSA_CONFIG_PATH", dir + "/asound.conf"},
        };
        for (auto& [k, v] : env) setenv(k, v.c_str(), 1);
        daemon = start_process({"pulseaudio", "-n", "-F", dir + "/pa.pa", "--daemonize=no",
                                "--exit-idle-time=-1", "--use-pid-file=no", "--log-target=stderr"},
                               "/dev/null", dir + "/pa.log");
        for (int i = 0; i < 250 && !quiet("pactl info"); ++i) std::this_thread::sleep_for(20ms);
        if (!quiet("pactl info")) skip_reason = "the PulseAudio daemon did not come up";
    }
    static void end() {
        end_process(daemon, SIGTERM);
        if (!dir.empty()) std::filesystem::remove_all(dir);
    }
};

// Records what the sink plays, as 8 kHz mono.
class Recorder {
public:
    Recorder() {
        path_ = PulseSink::dir + "/rec.raw";
        pid_ = start_process({"parec", "--device=testsink.monitor", "--format=s16le", "--rate=8000",
                              "--channels=1", "--latency-msec=10"},
                             path_, "/dev/null");
        // An idle null sink renders in 2-second blocks: kick it until the recorder receives data.
        for (int i = 0; i < 30 && read_file(path_).empty(); ++i) {
            quiet("pactl suspend-sink testsink 1");
            quiet("pactl suspend-sink testsink 0");
            std::this_thread::sleep_for(100ms);
        }
    }
    ~Recorder() { end_process(pid_, SIGINT); }

    // Samples recorded so far: the index of what the sink plays about now (parec's own latency,
    // 10 ms, later).
    std::size_t recorded() const {
        struct stat st {};
        return ::stat(path_.c_str(), &st) == 0 ? static_cast<std::size_t>(st.st_size) / 2 : 0;
    }
    // Ends the recording (after a little more) and gives all of it.
    std::vector<std::int16_t> samples() {
        std::this_thread::sleep_for(300ms);
        end_process(pid_, SIGINT);
        pid_ = -1;
        const auto raw = read_file(path_);
        std::vector<std::int16_t> s(raw.size() / 2);
        std::memcpy(s.data(), raw.data(), s.size() * 2);
        return s;
    }

    // Seconds from the first to the last sample louder than the noise floor.
    double sound_span() {
        const auto s = samples();
        std::ptrdiff_t first = -1, last = -1;
        for (std::size_t i = 0; i < s.size(); ++i)
            if (std::abs(s[i]) > 300) {
                if (first < 0) first = static_cast<std::ptrdiff_t>(i);
                last = static_cast<std::ptrdiff_t>(i);
            }
        return first < 0 ? 0.0 : double(last - first + 1) / kRate;
    }

private:
    std::string path_;
    pid_t pid_ = -1;
};

}  // namespace pulsesink
