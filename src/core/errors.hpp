#pragma once
// Failures are exceptions carrying the text that reaches the host or the console as it stands.
#include <exception>
#include <stdexcept>
#include <string>

namespace ns {

class Error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Arguments that do not fit a handler; dispatch answers "TypeError error: {e}".
class TypeError : public Error {
public:
    using Error::Error;
};

// A wait that ran out of time.
class TimeoutError : public Error {
public:
    TimeoutError() : Error("timed out") {}
};

// Cancellation is Asio's operation_aborted; it is never reported as a failure.
bool is_cancellation(const std::exception_ptr& e);
[[noreturn]] void throw_cancelled();

// The failure's own message text (empty for a failure without one).
std::string describe(const std::exception_ptr& e);

// Inside a catch block: the failure being handled, or its text. A cancellation is not a failure:
// it is thrown on instead.
std::exception_ptr current_failure();
std::string current_failure_text();

// A system error as failure texts show it: "[Errno 2] No such file or directory".
std::string errno_text(int err);

}  // namespace ns
