/*
 * Registers a method that waits 60 seconds, then returns a failure object.
 */
#include "core/task.hpp"
#include "shell/service.hpp"

namespace ns {

awaitable<Json> simulate_timeout_rpc_handler(Arg /*ignored*/) {
    co_await sleep_for(std::chrono::seconds(60));
    Json result = Json::object();
    result["success"] = false;
    // The text names the 60 seconds, so change it together with the sleep.
    result["error"] = "请求超时：操作在60秒内未完成";
    co_return result;
}

void register_shell_methods(MethodTable& table) {
    table.add("simulateTimeout", asynchronous("simulate_timeout_rpc_handler", simulate_timeout_rpc_handler));
}

}  // namespace ns
