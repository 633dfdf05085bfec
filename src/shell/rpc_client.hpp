#pragma once
// The host client: transport client, frame stream and RPC layer, each over the one below.
#include <memory>
#include <string>

#include "link/message_stream.hpp"
#include "core/task.hpp"
#include "link/rpc_protocol.hpp"
#include "link/base_named_pipe_client.hpp"

namespace ns {

class RpcClient {
public:
    RpcClient(Executor ex, std::string pipe_name);

    void register_method(const std::string& name, MethodHandler handler);
    void register_methods(const MethodTable& table);
    void register_event(const std::string& event_name, RpcProtocol::EventHandler handler);

    // Connects, starts receiving, sends the greeting and waits until it has been written.
    awaitable<void> connect();
    awaitable<void> sendJson(Json data);
    // An EVENT without waiting (see RpcProtocol::submit_event).
    std::shared_ptr<Completion<void>> submit_event(std::uint8_t content_type, Content data) {
        return rpc_.submit_event(content_type, std::move(data));
    }
    // Serves until the receive loop ends, then closes the transport. A cancellation is absorbed.
    awaitable<void> run_forever();
    // Ends the receive loop (no request is taken after it); the rest stays up.
    void stop_receiving() { stream_.stop_receiving(); }
    // Stops receiving, cancels the notifications and requests still in flight and waits until
    // they have ended, then ends and joins the frame stream's loops. Call once, before the client
    // goes away.
    awaitable<void> shutdown();

    // Tasks started on the client's behalf (notifications, host events); shutdown() joins them.
    TaskGroup& tasks() { return tasks_; }
    // Bytes waiting to be written to the host: how far it is behind.
    std::size_t send_backlog() const { return stream_.waiting_bytes(); }

private:
    std::unique_ptr<BaseNamedPipeClient> client_;
    MessageStream stream_;
    RpcProtocol rpc_;
    bool receiving_started_ = false;
    TaskGroup tasks_;
};

}  // namespace ns
