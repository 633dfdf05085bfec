/*
 * Adapts read() to a caller's buffer, which must outlive the wait.
 */
#include "link/base_named_pipe_client.hpp"

namespace ns {

awaitable<std::size_t> BaseNamedPipeClient::read_into(std::uint8_t* dst, std::size_t n) {
    const Bytes data = co_await read(n);
    co_return copy_into(data, dst, n);
}

}  // namespace ns
