#pragma once
// The service process: start-up, the method table, serving the host, shutdown.
#include <string>

#include "shell/rpc_client.hpp"

namespace ns {

// The default endpoint; on Unix the same text reads as a relative socket path.
inline constexpr const char* kDefaultPipeName = "\\\\.\\pipe\\native_service_test-service";

// "simulateTimeout": waits, then answers that the operation did not finish in time.
awaitable<Json> simulate_timeout_rpc_handler(Arg ignored);

// The shell's own row of the method table ("simulateTimeout"); the components add theirs.
void register_shell_methods(MethodTable& table);

// The whole process; returns the exit status.
int service_main();

}  // namespace ns
