/*
 * Stored exceptions are classified and turned into text by rethrowing them locally and catching by
 * type; cancellation is kept apart from failures, so handlers that ask for the current failure let
 * it travel on.
 */
#include "core/errors.hpp"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <cstring>

namespace ns {

bool is_cancellation(const std::exception_ptr& e) {
    if (!e) return false;
    try {
        std::rethrow_exception(e);
    } catch (const boost::system::system_error& se) {
        return se.code() == boost::asio::error::operation_aborted;
    } catch (...) {
        return false;
    }
}

void throw_cancelled() { throw boost::system::system_error(boost::asio::error::operation_aborted); }

// The system_error handler must stay ahead of std::exception, its base class, which would
// otherwise catch it first.
std::string describe(const std::exception_ptr& e) {
    if (!e) return {};
    try {
        std::rethrow_exception(e);
    } catch (const boost::system::system_error& se) {
        // Asio appends " [system:N at file:line]" to what(); the plain message is what a reader wants.
        return se.code().message();
    } catch (const std::exception& ex) {
        return ex.what();
    } catch (...) {
        return "unknown error";
    }
}

std::exception_ptr current_failure() {
    auto e = std::current_exception();
    // For a cancellation this leaves the caller's catch block, so nothing after the call runs
    // there. Outside a catch block e is null and is returned as it is.
    if (is_cancellation(e)) std::rethrow_exception(e);
    return e;
}

std::string current_failure_text() { return describe(current_failure()); }

std::string errno_text(int err) { return "[Errno " + std::to_string(err) + "] " + std::strerror(err); }

}  // namespace ns
