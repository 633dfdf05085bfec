/*
 * Hands out one shared logger, built on first use, and reads the system clock.
 */
#include "backend/backend_log.hpp"

#include <chrono>

namespace ns {

const Logger& backend_log() {
    static const Logger log("ChatService");
    return log;
}

double wall_time() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

}  // namespace ns
