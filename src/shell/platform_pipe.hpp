#pragma once
// Chooses the transport client of the running system, once, at start-up.
#include <memory>
#include <string>

#include "core/asio.hpp"
#include "link/base_named_pipe_client.hpp"

namespace ns {

// The operating system's name in lower case: "linux", "darwin", "windows", ...
std::string current_platform();

// Throws "Unsupported platform: {name}" for a system without a transport client, and
// "{Windows|Unix} NamedPipeClient import failed: {e}" when this build does not hold it.
void select_platform_named_pipe_client(const std::string& platform);

// The Windows named-pipe client on Windows, the Unix-domain-socket client elsewhere.
std::unique_ptr<BaseNamedPipeClient> make_named_pipe_client(Executor ex, std::string pipe_name);

}  // namespace ns
