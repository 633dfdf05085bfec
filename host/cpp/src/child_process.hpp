#pragma once
// A child process with its standard output and standard error captured line by line: the service
// started by the host library, and by the tests and service_host. Thread-safe. On Windows the
// program's path and arguments are quoted into one command line, and only kill() ends it.
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace ns::host {

enum class Stream { out, err };

struct ProcessOptions {
    std::vector<std::string> argv;  // argv[0] is the program's path
    // Changes to the inherited environment: a value sets the variable, nullopt removes it.
    std::map<std::string, std::optional<std::string>> env;
    std::string cwd;                        // empty: inherit
    std::optional<std::string> stdin_data;  // written then closed; nullopt: /dev/null
    // Called from a reader thread for each complete line, before it is recorded.
    std::function<void(Stream, const std::string&)> on_line;
    // false: lines only go to on_line (a long-lived child would otherwise grow its record without end).
    bool record_lines = true;
};

class ChildProcess {
public:
    // Throws ns::Error when the program cannot be started.
    explicit ChildProcess(ProcessOptions options);
    // Kills a child that is still running.
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }
    void signal(int sig);
    void kill();  // SIGKILL; TerminateProcess on Windows

    // The exit code, or 128 + N for a death by signal N; nothing while it is still running after
    // `limit`. Once it has exited, waits briefly for the last output lines to be recorded.
    std::optional<int> wait_exit(std::chrono::milliseconds limit);
    bool running();

    std::vector<std::string> lines(Stream s) const;
    // The first recorded line (earlier ones included) that satisfies `match`.
    std::optional<std::string> wait_line(Stream s, const std::function<bool(const std::string&)>& match,
                                         std::chrono::milliseconds limit) const;
    bool wait_line_equal(Stream s, const std::string& text, std::chrono::milliseconds limit) const;
    bool wait_line_prefix(Stream s, const std::string& prefix, std::chrono::milliseconds limit) const;

private:
#ifdef _WIN32
    using Handle = void*;
#else
    using Handle = int;
#endif
    void read_lines(Handle fd, Stream s);
    // A chunk of a stream's output: whole lines go to on_line and the record.
    void take_output(Stream s, std::string& pending, const char* data, std::size_t n);
    void end_output(Stream s, std::string& pending);
    std::optional<int> reap(bool block);

    ProcessOptions options_;
    pid_t pid_ = -1;
#ifdef _WIN32
    Handle process_ = nullptr;
#endif
    std::optional<int> status_;
    std::mutex reap_mutex_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<std::string> out_, err_;
    int open_streams_ = 0;
    std::vector<std::thread> threads_;
};

}  // namespace ns::host
