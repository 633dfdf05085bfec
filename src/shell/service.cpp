#include "shell/service.hpp"

#include <boost/asio/thread_pool.hpp>
#include <cstdlib>
#include <optional>
#include <thread>
#include <algorithm>

#include "core/console.hpp"
#include "core/task.hpp"
#include "shell/console_interrupt.hpp"
#include "shell/notifications.hpp"
#include "shell/platform_pipe.hpp"
// Components whose libraries a build may lack (the Windows build does): their rows of the method
// table and their wiring exist only where the build holds them.
#if defined(NS_HAVE_PLAYBACK)
#include "playback/async_audio_player.hpp"
#include "speech/audio_input.hpp"
#endif

namespace ns {

namespace {

// The process-wide objects. The pool is joined before the loop goes away, and everything here
// outlives every task so that shutdown can cancel what remains.
struct Process {
    asio::io_context io;
    // Blocking work waits here: playback threads, which may stay blocked on a stalled device until
    // the cap, and later the transport's waits. Sized like a default executor pool, not by cores.
    asio::thread_pool pool{static_cast<std::size_t>(std::min(32u, std::thread::hardware_concurrency() + 4))};
#if defined(NS_HAVE_PLAYBACK)
    std::optional<AsyncAudioPlayer> player;
#endif
    std::optional<RpcClient> client;

    ~Process() {
        client.reset();
#if defined(NS_HAVE_PLAYBACK)
        player.reset();
#endif
        pool.join();
    }
};

awaitable<void> run_rpc_client(std::string pipe_name, Process& process) {
    auto ex = co_await asio::this_coro::executor;
    RpcClient& client = process.client.emplace(ex, pipe_name);
#if defined(NS_HAVE_PLAYBACK)
    AsyncAudioPlayer& player = *process.player;
    register_methods(client, &player);
    client.register_event("event", make_on_message(ex, [&player](Bytes audio, std::string text) {
                              return player.add_audio(std::move(audio), std::move(text));
                          }));
    player.on_playback_start = create_on_play_handler(client);
    player.on_playback_ended = create_on_end_handler(client);
    player.on_playback_add = create_on_add_handler(client);
    player.start();
#else
    register_methods(client, nullptr);
#endif

    std::exception_ptr failure;
    try {
        co_await client.connect();
        console::line("Connected to server successfully");
        co_await client.run_forever();
    } catch (...) {
        failure = std::current_exception();
    }
    client.messageStream->stop_receiving();
#if defined(NS_HAVE_PLAYBACK)
    player.stop();
#endif
    if (failure) std::rethrow_exception(failure);
}

}  // namespace

int service_main() {
    Process process;
    try {
        select_platform_named_pipe_client(current_platform());
#if defined(NS_HAVE_PLAYBACK)
        process.player.emplace(process.io.get_executor(), process.pool, 20);
#endif
    } catch (const std::exception& e) {
        console::error_line(e.what());
        return 1;
    }

    console::setup();
    const char* env = std::getenv("PIPE_NAME");
    const std::string pipe_name = env ? env : kDefaultPipeName;
    console::line("PIPE_NAME: " + pipe_name);

    auto& io = process.io;
    auto main_task = spawn(io.get_executor(), run_rpc_client(pipe_name, process));

    // The first interrupt cancels the main flow; a later one only says so.
    int interrupts = 0;
    ConsoleInterrupt interrupt(io, [&] {
        if (interrupts++ == 0) {
            main_task.cancel();
        } else {
            console::line("Received interrupt signal, shutting down...");
        }
    });

    while (!main_task.done() && io.run_one() > 0) {
    }
    interrupt.stop();

    // Cancel what still runs (requests in flight, notification sends) and let it finish.
    auto& tasks = asio::use_service<TaskRegistry>(io);
    // From inside the loop: a cancellation emitted outside it is deferred by Asio and could reach
    // a task that has ended in the meantime.
    asio::post(io, [&tasks] { tasks.cancel_all(); });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    io.run_one_for(std::chrono::milliseconds(50));
    while (tasks.size() > 0 && std::chrono::steady_clock::now() < deadline) io.run_one_for(std::chrono::milliseconds(50));
    process.pool.join();

    if (main_task.cancelled()) return 130;
    if (auto e = main_task.exception()) {
        console::error_line(describe(e));
        return 1;
    }
    return 0;
}

}  // namespace ns
