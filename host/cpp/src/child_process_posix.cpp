#include "child_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/errors.hpp"

extern char** environ;

namespace ns::host {

namespace {

struct Pipe {
    int r = -1, w = -1;
    Pipe() {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) throw Error(std::string("pipe: ") + std::strerror(errno));
        r = fds[0];
        w = fds[1];
    }
};

void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

std::vector<std::string> make_environment(const std::map<std::string, std::optional<std::string>>& changes) {
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e) {
        std::string entry(*e);
        const auto name = entry.substr(0, entry.find('='));
        if (!changes.contains(name)) env.push_back(std::move(entry));
    }
    for (const auto& [name, value] : changes)
        if (value) env.push_back(name + "=" + *value);
    return env;
}

std::vector<char*> pointers(std::vector<std::string>& v) {
    std::vector<char*> p;
    for (auto& s : v) p.push_back(s.data());
    p.push_back(nullptr);
    return p;
}

}  // namespace

ChildProcess::ChildProcess(ProcessOptions options) : options_(std::move(options)) {
    if (options_.argv.empty()) throw Error("no program given");
    // A child that dies before reading its input must not kill us through SIGPIPE.
    ::signal(SIGPIPE, SIG_IGN);

    Pipe out, err;
    std::optional<Pipe> in;
    if (options_.stdin_data) in.emplace();

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (in) {
        posix_spawn_file_actions_adddup2(&actions, in->r, 0);
    } else {
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    }
    posix_spawn_file_actions_adddup2(&actions, out.w, 1);
    posix_spawn_file_actions_adddup2(&actions, err.w, 2);
    if (!options_.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, options_.cwd.c_str());

    // The child starts with default signal handling whatever this process ignores.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGINT);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    auto args = options_.argv;
    auto env = make_environment(options_.env);
    auto argp = pointers(args);
    auto envp = pointers(env);
    const int rc = ::posix_spawn(&pid_, args[0].c_str(), &actions, &attr, argp.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    close_fd(out.w);
    close_fd(err.w);
    if (in) close_fd(in->r);
    if (rc != 0) {
        close_fd(out.r);
        close_fd(err.r);
        if (in) close_fd(in->w);
        pid_ = -1;
        throw Error("cannot start " + args[0] + ": " + std::strerror(rc));
    }

    open_streams_ = 2;
    threads_.emplace_back([this, fd = out.r] { read_lines(fd, Stream::out); });
    threads_.emplace_back([this, fd = err.r] { read_lines(fd, Stream::err); });
    if (in) {
        threads_.emplace_back([fd = in->w, data = *options_.stdin_data]() mutable {
            std::size_t done = 0;
            while (done < data.size()) {
                const auto n = ::write(fd, data.data() + done, data.size() - done);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) break;
                done += static_cast<std::size_t>(n);
            }
            ::close(fd);
        });
    }
}

ChildProcess::~ChildProcess() {
    if (pid_ > 0 && !reap(false)) {
        ::kill(pid_, SIGKILL);
        reap(true);
    }
    for (auto& t : threads_) t.join();
}

void ChildProcess::read_lines(int fd, Stream s) {
    std::string pending;
    char buf[4096];
    for (;;) {
        const auto n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        take_output(s, pending, buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    end_output(s, pending);
}

std::optional<int> ChildProcess::reap(bool block) {
    std::lock_guard lock(reap_mutex_);
    if (status_) return status_;
    if (pid_ <= 0) return std::nullopt;
    int st = 0;
    pid_t r;
    do {
        r = ::waitpid(pid_, &st, block ? 0 : WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r != pid_) return std::nullopt;
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : WIFSIGNALED(st) ? 128 + WTERMSIG(st) : 255;
    return status_;
}

void ChildProcess::signal(int sig) {
    if (pid_ > 0 && !reap(false)) ::kill(pid_, sig);
}

void ChildProcess::kill() { signal(SIGKILL); }

bool ChildProcess::running() { return pid_ > 0 && !reap(false); }

std::optional<int> ChildProcess::wait_exit(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::optional<int> st;
    while (!(st = reap(false)) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (!st) return std::nullopt;
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, std::chrono::seconds(5), [&] { return open_streams_ == 0; });
    return st;
}

}  // namespace ns::host
