#pragma once
// The calls backend_server answers: process_openai_request (an echo, or a relay to a chat endpoint)
// and key_derive_sha512.
#include <string>

#include "core/asio.hpp"
#include "core/json.hpp"
#include "options.hpp"

namespace backend_server {

// The call's result; throws std::runtime_error for an unknown method.
ns::awaitable<ns::Json> run_method(const Options& opt, const std::string& method, ns::Json params);

}  // namespace backend_server
