#include "shell/rpc_client.hpp"

#include "shell/platform_pipe.hpp"

namespace ns {

// tasks_ is declared last, so `ex` is moved from only after the other members have used it.
RpcClient::RpcClient(Executor ex, std::string name)
    : client_(make_named_pipe_client(ex, name)),
      stream_(ex, *client_),
      rpc_(ex, stream_),
      tasks_(std::move(ex)) {}

void RpcClient::register_method(const std::string& name, MethodHandler handler) {
    rpc_.register_method(name, std::move(handler));
}

void RpcClient::register_methods(const MethodTable& table) { rpc_.register_methods(table); }

void RpcClient::register_event(const std::string& event_name, RpcProtocol::EventHandler handler) {
    rpc_.register_event_handler(event_name, std::move(handler));
}

awaitable<void> RpcClient::connect() {
    co_await client_->connect();
    stream_.start_receiving();
    receiving_started_ = true;
    co_await rpc_.send_text("Hello, RPC Server!");
}

awaitable<void> RpcClient::sendJson(Json data) { co_await rpc_.send_json(std::move(data)); }

awaitable<void> RpcClient::run_forever() {
    if (!client_->connected) throw Error("Client not connected");
    if (!receiving_started_) {
        stream_.start_receiving();
        receiving_started_ = true;
    }
    auto receiving = stream_.receive_task();
    // Cancellation of the wait ends serving like the end of the link: close and return normally.
    const bool throws = co_await asio::this_coro::throw_if_cancelled();
    co_await asio::this_coro::throw_if_cancelled(false);
    // How the receive loop ended was reported where it ended.
    if (receiving.valid()) co_await failure_of(receiving.join());
    const auto state = co_await asio::this_coro::cancellation_state;
    if (cancel_requested(state)) stream_.stop_receiving();
    // What is queued or owed gets up to 5 s before the link closes.
    co_await stream_.finish_sending(std::chrono::seconds(5));
    co_await client_->close();
    co_await asio::this_coro::throw_if_cancelled(throws);
}

awaitable<void> RpcClient::shutdown() {
    stream_.stop_receiving();
    // Tasks end before the RPC layer and the stream do, since their sends go through both.
    tasks_.cancel_all();
    co_await tasks_.join();
    co_await rpc_.shutdown();
    co_await stream_.shutdown();
}

}  // namespace ns
