#pragma once
// The console interrupt (Ctrl-C): SIGINT on Unix, a console control event (Ctrl-C or Ctrl-Break)
// on Windows. Each one calls `on_interrupt` on the event loop's thread until stop().
#include <functional>
#include <memory>

#include "core/asio.hpp"

namespace ns {

class ConsoleInterrupt {
public:
    ConsoleInterrupt(asio::io_context& io, std::function<void()> on_interrupt);
    ~ConsoleInterrupt();
    ConsoleInterrupt(const ConsoleInterrupt&) = delete;
    ConsoleInterrupt& operator=(const ConsoleInterrupt&) = delete;

    void stop();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace ns
