#pragma once
// The service process: start-up, the method table, serving the host, shutdown.
#include <string>

#include "shell/rpc_client.hpp"

namespace ns {

class AsyncAudioPlayer;
class TtsService;

// The default endpoint; on Unix the same text reads as a relative socket path.
inline constexpr const char* kDefaultPipeName = "\\\\.\\pipe\\native_service_test-service";

// "simulateTimeout": waits, then answers that the operation did not finish in time.
awaitable<Json> simulate_timeout_rpc_handler(Arg ignored);

// Fills the method table of the client, in its order: the rows of the components the build holds
// (the player's and speech's: with a player and speech), and the shell's own.
void register_methods(RpcClient& client, AsyncAudioPlayer* player, TtsService* tts);

// The whole process; returns the exit status.
int service_main();

}  // namespace ns
