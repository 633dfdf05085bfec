#pragma once
// The back-end subsystem's one logger and the names it shares.
#include <functional>
#include <string>

#include "core/asio.hpp"
#include "core/json.hpp"
#include "core/logger.hpp"

namespace ns {

// Every log line of the back-end session, the chat service and the key relay goes here; hosts
// know it by the name it prints, "ChatService".
const Logger& backend_log();

// A call to the back-end service (the session's call_method): the reply's result, or a failure
// with the session's text.
using BackendCall = std::function<awaitable<Json>(std::string method, Json params)>;

// Wall-clock seconds since the Unix epoch, fractional.
double wall_time();

}  // namespace ns
