// The C++ host library (native_service/host.hpp) on Windows, under Wine: it creates and serves the
// named pipe, starts native_service.exe, calls it (typed and plain, JSON and binary, a few at
// once), hands over its greeting, and closes the link, which ends it.
//
// Usage: win_host_library_tests PATH-TO-native_service.exe (a Unix path is taken as Wine's drive Z:).
#include <native_service/host.hpp>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "check.hpp"
#include "host_pipe.hpp"

namespace {

using namespace std::chrono_literals;
using native_service::Bytes;
using native_service::CallError;
using native_service::Content;
using native_service::ContentType;
using native_service::Host;
using native_service::Json;
using ns::wintest::Checks;

// The process ID keeps runs at the same time apart and `what` keeps the pipes of one run apart:
// "calls" in process 1234 gives \\.\pipe\ns-host-library-test-1234-calls.
std::string unique_name(const char* what) {
    return "\\\\.\\pipe\\ns-host-library-test-" + std::to_string(GetCurrentProcessId()) + "-" + what;
}

// The service's error text for a call, or what it answered instead.
template <class F>
std::string error_of(F call) {
    // Three outcomes fit in one string. The prefix on the last one lets a check tell an answer
    // from the service apart from a failure of the link, and the checks after close() look for it.
    try {
        call();
        return "(no error)";
    } catch (const CallError& e) {
        return e.what();
    } catch (const std::exception& e) {
        return std::string("(not a CallError) ") + e.what();
    }
}

}  // namespace

int main(int argc, char** argv) {
    Checks t("host_library_test");
    if (argc < 2) {
        std::printf("usage: win_host_library_tests native_service.exe\n");
        return 2;
    }
    const std::string exe = ns::wintest::windows_path(argv[1]);

    t.group("serving the pipe, starting the service, calls, closing");
    {
        const std::string name = unique_name("calls");
        Host host(name);
        // An exact match matters here, as the same string is looked for in the service's console
        // output at the end of the block.
        t.equal(host.socket_path(), name, "the endpoint's name");
        // The pipe's one instance is ours: a second server of that name is refused.
        bool refused = false;
        try {
            Host again(name);
        } catch (const native_service::Error&) {
            refused = true;
        }
        t.check(refused, "a second Host on the same pipe is refused");

        // Guards both vectors: the callbacks fill them while this thread reads them.
        std::mutex m;
        std::condition_variable cv;
        std::vector<Content> events;
        std::vector<std::string> console;
        native_service::Callbacks cb;
        cb.event = [&](const Content& c) {
            std::lock_guard lock(m);
            events.push_back(c);
            cv.notify_all();
        };
        // Set before the service starts, so that the greeting cannot arrive with no callback in
        // place.
        host.set_callbacks(cb);
        native_service::ServiceOptions o;
        o.program = exe;
        o.console = [&](const std::string& line, bool) {
            std::lock_guard lock(m);
            console.push_back(line);
        };
        host.start_service(o);
        t.check(host.wait_connected(60s), "the service connected and greeted");
        {
            std::unique_lock lock(m);
            // The predicate covers a greeting that came before the wait began. A timeout is not
            // checked here: the emptiness test below fails instead, and it also keeps events[0]
            // from being read.
            cv.wait_for(lock, 10s, [&] { return !events.empty(); });
            t.check(!events.empty() && events[0].type == ContentType::text &&
                        events[0].json == "Hello, RPC Server!",
                    "greeting");
        }

#if defined(NS_WIN_COMPONENTS)
        t.equal(host.status().dump(),
                R"({"current_task":null,"queue_size":0,"max_queue_size":20,"tasks":[]})", "status()");
        t.equal(host.get_queue_count().dump(), "0", "get_queue_count()");
        host.set_max_queue_size(3);
        t.equal(host.status()["max_queue_size"].dump(), "3", "set_max_queue_size(3)");
        t.equal(error_of([&] { host.set_max_queue_size(0); }), "Max queue size must be a positive integer.",
                "set_max_queue_size(0)");
#endif
        t.equal(error_of([&] { host.call("noSuchMethod"); }), "Method not found: noSuchMethod",
                "unknown method");
        // Only the start of the text is compared; what follows the prefix is left open.
        t.check(
            error_of([&] { host.call("simulateTimeout", Json::array()); }).starts_with("TypeError error: "),
            "arguments that do not fit");

        // Calls from several threads at once, each answered under its own ID.
        std::atomic<int> wrong{0};
        std::vector<std::thread> threads;
        for (int k = 0; k < 3; ++k) {
            // Thread 0 asks for m0 to m19, thread 1 for m100 to m119, thread 2 for m200 to m219.
            // No name occurs twice, so an answer handed to the wrong call shows up as a wrong
            // text.
            threads.emplace_back([&, k] {
                std::vector<std::future<Content>> futures;
                for (int i = 0; i < 20; ++i)
                    futures.push_back(host.call_async("m" + std::to_string(k * 100 + i)));
                // Results are collected only after all 20 calls were issued, which lets a thread's
                // calls overlap instead of running one by one.
                for (int i = 0; i < 20; ++i) {
                    const std::string want = "Method not found: m" + std::to_string(k * 100 + i);
                    if (error_of([&] { futures[i].get(); }) != want) ++wrong;
                }
            });
        }
        // The threads use `host`, `wrong` and `error_of` results by reference, so the count is
        // final only after the joins.
        for (auto& th : threads) th.join();
        t.check(wrong == 0, "60 calls from 3 threads: " + std::to_string(wrong.load()) + " wrong");

        // 8 MiB of binary data: one frame over many pipe writes and reads.
        Bytes big(8u << 20);
        for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 7);
        // An "unknown method" answer is enough: the service can name the method only after it has
        // taken in the large request. `big` is moved from and not used again.
        t.equal(error_of([&] { host.call_binary("noSuchBinary", std::move(big), Json::array({"x"}), 60s); }),
                "Method not found: noSuchBinary", "8 MiB binary request");
        t.check(host.send_event(Content::of_text("not audio")).wait_for(30s) == std::future_status::ready,
                "a host event is written");

        auto waiting = host.call_async("simulateTimeout", Json::array({1}));  // answered after 60 s
        // The limit of 30 s is shorter than the 60 s the call above takes, so that call is still
        // unanswered when the link goes.
        t.check(host.close(30s) == std::optional<int>(0), "exit status 0 once the link closed");
        t.check(host.closed(), "closed()");
        // Waiting with a limit before get() turns a future that is never settled into a failed
        // check rather than a hang.
        t.check(waiting.wait_for(10s) == std::future_status::ready &&
                    error_of([&] { waiting.get(); }).starts_with("(not a CallError)"),
                "a call still waiting fails with Error");
        t.check(error_of([&] { host.call("getQueueCount"); }) == "(not a CallError) the link is closed",
                "a call after closing");
        std::lock_guard lock(m);
        // Searched for anywhere in the output, since other lines may surround it.
        t.check(std::find(console.begin(), console.end(), "PIPE_NAME: " + name) != console.end(),
                "the service's console: " + ns::wintest::join(console));
    }

    t.group("a service that never connects");
    {
        Host host(unique_name("missing"));
        native_service::ServiceOptions o;
        // A path ending in native_service.exe becomes one ending in
        // native_service.exe.missing.exe, which names no program.
        o.program = exe + ".missing.exe";
        bool refused = false;
        try {
            host.start_service(o);
        } catch (const native_service::Error&) {
            refused = true;
        }
        t.check(refused, "a program that cannot be started");
        // The pipe itself exists, so this wait has to run out and return false.
        t.check(!host.wait_connected(100ms), "nobody came");
    }
    return t.finish();
}
