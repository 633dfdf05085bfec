#pragma once
// The service process: start-up, the method table, serving the host, shutdown.
#include <chrono>
#include <string>

#include "shell/rpc_client.hpp"

namespace ns {

// The default endpoint; on Unix the same text reads as a relative socket path.
inline constexpr const char* kDefaultPipeName = "\\\\.\\pipe\\native_service_test-service";

// How long "simulateTimeout" waits in the service (tests shorten it).
inline constexpr std::chrono::seconds kSimulatedTimeout{60};

// "simulateTimeout": waits `period`, then answers that the operation did not finish in time.
awaitable<Json> simulate_timeout_rpc_handler(Arg ignored,
                                             std::chrono::steady_clock::duration period = kSimulatedTimeout);

// The shell's own row of the method table ("simulateTimeout"); the components add theirs.
void register_shell_methods(MethodTable& table,
                            std::chrono::steady_clock::duration simulated_timeout = kSimulatedTimeout);

// The whole process; returns the exit status.
int service_main();

}  // namespace ns
