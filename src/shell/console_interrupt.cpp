#include "shell/console_interrupt.hpp"

#if defined(_WIN32)
#include <windows.h>

#include <memory>
#include <mutex>
#else
#include <boost/asio/signal_set.hpp>
#include <csignal>
#include <memory>
#endif

namespace ns {

#if defined(_WIN32)

// The system calls the handler on a thread of its own: it only posts to the loop.
struct ConsoleInterrupt::Impl {
    static inline std::mutex mutex;
    static inline Impl* current = nullptr;

    Impl(asio::io_context& io, std::function<void()> fn) : io(io), on_interrupt(std::move(fn)) {
        std::lock_guard lock(mutex);
        current = this;
        SetConsoleCtrlHandler(&Impl::handler, TRUE);
    }

    void stop() {
        *active = false;
        std::lock_guard lock(mutex);
        if (current != this) return;
        SetConsoleCtrlHandler(&Impl::handler, FALSE);
        current = nullptr;
    }

    static BOOL WINAPI handler(DWORD type) {
        if (type != CTRL_C_EVENT && type != CTRL_BREAK_EVENT) return FALSE;
        std::lock_guard lock(mutex);
        if (current == nullptr) return FALSE;
        // Still queued after stop(): the flag, read on the loop's thread like stop() writes it,
        // drops it.
        asio::post(current->io, [active = current->active, fn = current->on_interrupt] {
            if (*active) fn();
        });
        return TRUE;
    }

    asio::io_context& io;
    std::function<void()> on_interrupt;
    std::shared_ptr<bool> active = std::make_shared<bool>(true);
};

#else

struct ConsoleInterrupt::Impl {
    Impl(asio::io_context& io, std::function<void()> fn) : signals(io, SIGINT), on_interrupt(std::move(fn)) {
        arm();
    }

    void arm() {
        // A signal already delivered when stop() came completes without an error: the flag drops
        // it, and keeps a handler that runs after the Impl went from touching it.
        signals.async_wait([this, active = active](const boost::system::error_code& ec, int) {
            if (ec || !*active) return;
            on_interrupt();
            arm();
        });
    }

    void stop() {
        *active = false;
        signals.cancel();
    }

    asio::signal_set signals;
    std::function<void()> on_interrupt;
    std::shared_ptr<bool> active = std::make_shared<bool>(true);
};

#endif

ConsoleInterrupt::ConsoleInterrupt(asio::io_context& io, std::function<void()> on_interrupt)
    : impl_(std::make_unique<Impl>(io, std::move(on_interrupt))) {}

// On Windows the static pointer must be cleared before Impl is freed.
ConsoleInterrupt::~ConsoleInterrupt() { impl_->stop(); }

void ConsoleInterrupt::stop() { impl_->stop(); }

}  // namespace ns
