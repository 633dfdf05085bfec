#pragma once
// Chooses the transport client of the running system, once, at start-up.
#include <memory>
#include <string>

#include "shell/unix_name_pipe.hpp"

namespace ns {

// The operating system's name in lower case: "linux", "darwin", "windows", ...
std::string current_platform();

// Throws "Unsupported platform: {name}" for a system without a transport client.
void select_platform_named_pipe_client(const std::string& platform);

std::unique_ptr<BaseNamedPipeClient> make_named_pipe_client(Executor ex, std::string pipe_name);

}  // namespace ns
