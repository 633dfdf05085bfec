#include "core/task.hpp"
#include "shell/service.hpp"

namespace ns {

awaitable<Json> simulate_timeout_rpc_handler(Arg /*ignored*/, std::chrono::steady_clock::duration period) {
    co_await sleep_for(period);
    Json result = Json::object();
    result["success"] = false;
    result["error"] = "请求超时：操作在60秒内未完成";
    co_return result;
}

void register_shell_methods(MethodTable& table, std::chrono::steady_clock::duration simulated_timeout) {
    // The row's one argument is the request's: the period is bound here.
    table.add("simulateTimeout",
              asynchronous("simulate_timeout_rpc_handler", [simulated_timeout](Arg ignored) {
                  return simulate_timeout_rpc_handler(std::move(ignored), simulated_timeout);
              }));
}

}  // namespace ns
