#pragma once
// The player's rows of the method table: the queue ("status", "cancel", "clearQueue",
// "getQueueCount", "setMaxQueueSize") and the output devices ("listDevices", "getDevice",
// "setDevice", "refreshDevices", "validDevice").
#include "link/rpc_handler.hpp"

namespace ns {

class AsyncAudioPlayer;

void register_playback_methods(MethodTable& table, AsyncAudioPlayer& player);

}  // namespace ns
