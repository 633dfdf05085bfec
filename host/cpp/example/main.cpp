// A small host: example_host SERVICE_PROGRAM SOCKET_PATH
#include <iostream>
#include <native_service/host.hpp>

int main(int argc, char** argv) {
    if (argc < 3) return 2;
    native_service::Host host(argv[2]);
    native_service::Callbacks on;
    on.playback_ended = [](const native_service::Json& status) { std::cout << "ended: " << status << "\n"; };
    host.set_callbacks(on);
    host.start_service({.program = argv[1]});
    if (!host.wait_connected()) return 1;
    std::cout << host.status().dump() << "\n";
    try {
        host.set_max_queue_size(0);
    } catch (const native_service::CallError& e) {
        // Only the service's own error answer is caught; a Timeout or a link Error would end the
        // program.
        std::cout << "error: " << e.what() << "\n";
    }
    // close() returns nothing when the service had to be killed, which becomes status 1.
    return host.close().value_or(1);
}
