#include "shell/service.hpp"

#include <boost/asio/thread_pool.hpp>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <algorithm>
#include <vector>

#include "core/console.hpp"
#include "core/memory.hpp"
#include "core/task.hpp"
#include "shell/console_interrupt.hpp"
#include "shell/notifications.hpp"
#include "shell/platform_pipe.hpp"
// Components whose libraries a build may lack (the Windows build lacks the player's, speech's and
// the back-end's): their rows of the method table and their wiring exist only where the build
// holds them.
#if defined(NS_HAVE_PLAYBACK)
#include "backend/backend_module.hpp"
#include "backend/net_connector.hpp"
#include "playback/async_audio_player.hpp"
#include "playback/playback_methods.hpp"
#include "speech/audio_input.hpp"
#include "speech/speak_service.hpp"
#include "speech/speech_methods.hpp"
#include "speech/tts_service.hpp"
#endif

namespace ns {

namespace {

// What the main flow started, each with the stop that undoes it; stop_all() runs the stops in
// reverse order of start, each to its end.
class Stops {
public:
    using Stop = std::function<awaitable<void>()>;
    void push(Stop stop) { stops_.push_back(std::move(stop)); }
    void push_now(std::function<void()> stop) {
        push([stop = std::move(stop)] {
            stop();
            return done();
        });
    }
    awaitable<void> stop_all() {
        while (!stops_.empty()) {
            const Stop stop = std::move(stops_.back());
            stops_.pop_back();
            co_await stop();
        }
    }

private:
    static awaitable<void> done() { co_return; }
    std::vector<Stop> stops_;
};

// The process-wide objects, each declared after what it uses, so that they go in the reverse
// order by themselves. The loop's tasks have ended and the pool is joined before any of them goes
// (or the process leaves without destroying them).
struct Process {
    // One thread runs the loop: posts from it then stay in its own queue (on Windows, no system
    // call per post).
    asio::io_context io{1};
    // Blocking work waits here: playback threads, which may stay blocked on a stalled device until
    // the cap, and later the transport's waits. Sized like a default executor pool, not by cores.
    asio::thread_pool pool{static_cast<std::size_t>(std::min(32u, std::thread::hardware_concurrency() + 4))};
#if defined(NS_HAVE_PLAYBACK)
    std::optional<BackendModule> backend;
    std::optional<TtsService> tts;
    std::optional<AsyncAudioPlayer> player;
    std::optional<ChatService> chat;
    std::optional<SpeakService> speak;
#endif
    // Its method table holds the components above.
    std::optional<RpcClient> client;
#if defined(NS_HAVE_PLAYBACK)
    // The wiring from the player and the back-end session into the client.
    std::optional<PlayerHookSubscription> player_hooks;
    std::optional<WebSocketEventForwarder> forwarder;
    std::optional<EventListenerSubscription> backend_listener;
#endif
};

// After the player's stop a playback thread ends within one write and its stream's stop, well
// under a second; one that takes longer is stuck on its device.
constexpr std::chrono::seconds kPoolJoinLimit{3};

// Joins the pool, waiting at most `limit`; false when a thread is still busy (its join is then
// left to the process's end).
bool join_pool_within(asio::thread_pool& pool, std::chrono::steady_clock::duration limit) {
    auto joined = std::make_shared<std::promise<void>>();
    auto done = joined->get_future();
    std::thread joiner([&pool, joined] {
        pool.join();
        joined->set_value();
    });
    if (done.wait_for(limit) == std::future_status::ready) {
        joiner.join();
        return true;
    }
    joiner.detach();
    return false;
}

awaitable<void> serve(RpcClient& client) {
    co_await client.connect();
    console::line("Connected to server successfully");
    co_await client.run_forever();
}

awaitable<void> run_rpc_client(std::string pipe_name, Process& process) {
    auto ex = co_await asio::this_coro::executor;
    Stops stops;
    RpcClient& client = process.client.emplace(ex, pipe_name);
    // Everything started on the link's behalf ends before the link's objects go.
    stops.push([&client] { return client.shutdown(); });
#if defined(NS_HAVE_PLAYBACK)
    AsyncAudioPlayer& player = *process.player;
    BackendModule& backend = *process.backend;
    ChatService& chat = process.chat.emplace(backend.call());
    const Enqueue enqueue = [&player](Bytes audio, std::string text) {
        return player.add_audio(std::move(audio), std::move(text));
    };
    // Speech that plays as it is synthesized: its syntheses end before the link's objects go.
    SpeakService& speak = process.speak.emplace(
        *process.tts, ex,
        [&player](std::shared_ptr<AudioFeed> feed, std::string text) {
            return player.add_feed(std::move(feed), std::move(text));
        },
        [failed = create_on_speak_failed_handler(client)](const char*, Json data) { failed(data); });
    stops.push([&speak] { return speak.stop(); });
    MethodTable table;
    register_speech_methods(table, *process.tts, enqueue);
    register_speak_methods(table, speak);
    register_playback_methods(table, player);
    register_backend_methods(table, backend, chat, make_chat_rpc_handler(chat));
    register_shell_methods(table);
    client.register_methods(table);
    // The back-end session's reader, heartbeat and reconnection end before the link's objects go;
    // before that, no event is forwarded to a link that is going away. The back-end connection
    // itself ends with the process.
    stops.push([&ws = backend.ws_manager] { return ws.shutdown(); });
    const auto& forwarder = process.forwarder.emplace(client);
    stops.push_now([&process] { process.forwarder.reset(); });
    process.backend_listener.emplace(backend.ws_manager, std::make_shared<const EventListener>(
                                                             std::in_place_index<1>, forwarder.listener()));
    stops.push_now([&process] { process.backend_listener.reset(); });
    client.register_event("event", make_on_message(client.tasks(), enqueue));
    process.player_hooks.emplace(player, create_on_play_handler(client), create_on_end_handler(client),
                                 create_on_add_handler(client), create_on_paused_handler(client),
                                 create_on_resumed_handler(client), create_on_boundary_handler(client));
    stops.push_now([&process] { process.player_hooks.reset(); });
    player.start();
    stops.push([&player] { return player.stop(); });
#else
    MethodTable table;
    register_shell_methods(table);
    client.register_methods(table);
#endif
    // Connecting starts the receive loop: no request is taken once serving has ended.
    stops.push_now([&client] { client.stop_receiving(); });

    const auto failure = co_await failure_of(serve(client));
    // Shutting down runs to its end even after an interrupt.
    co_await asio::this_coro::throw_if_cancelled(false);
    co_await stops.stop_all();
    if (failure) std::rethrow_exception(failure);
}

}  // namespace

int service_main() {
    tune_allocator();
#if !defined(_WIN32)
    // A host gone mid-reply is a write error the link handles, never a signal that ends us
    // (sendfile() cannot ask not to raise it).
    ::signal(SIGPIPE, SIG_IGN);
#endif
    Process process;
    try {
        select_platform_named_pipe_client(current_platform());
#if defined(NS_HAVE_PLAYBACK)
        process.backend.emplace(process.io.get_executor(), backend_settings_from_env(), make_net_connector());
        // The speech module: settings lines, permits, the player, then the cache directory.
        process.tts.emplace(TtsSettings::from_environment());
        process.player.emplace(process.io.get_executor(), process.pool, 20);
        process.tts->create_cache_dir();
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

    // Each component joined its own tasks on the way out. Whatever still runs was started outside
    // any of them: cancel it, from inside the loop (a cancellation emitted outside it is deferred by
    // Asio and could reach a task that has ended meanwhile), and give it a bounded time to end.
    auto& tasks = asio::use_service<TaskRegistry>(io);
    // A task whose body has ended reports it from a handler of its own, which may still wait in
    // the loop's queue (on Windows, behind the completion port): let those run before counting.
    for (int i = 0; i < 100 && tasks.size() > 0 && io.poll_one() > 0; ++i) {
    }
    if (tasks.size() > 0) {
        console::line("Shutdown: cancelling " + std::to_string(tasks.size()) + " unowned task(s)");
        asio::post(io, [&tasks] { tasks.cancel_all(); });
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (tasks.size() > 0 && std::chrono::steady_clock::now() < deadline)
            io.run_one_for(std::chrono::milliseconds(50));
    }
    const bool pool_joined = join_pool_within(process.pool, kPoolJoinLimit);

    int status = 0;
    if (main_task.cancelled()) {
        status = 130;
    } else if (auto e = main_task.exception()) {
        console::error_line(describe(e));
        status = 1;
    }
    // A playback thread stuck in a device call (a stalled output) cannot be interrupted, and
    // destroying the pool or the loop under it would hang or crash: leave without them.
    if (!pool_joined) {
        console::drain_before_exit();  // _Exit skips the exit handlers, the console's drain among them
        std::fflush(nullptr);
        std::_Exit(status);
    }
    return status;
}

}  // namespace ns
