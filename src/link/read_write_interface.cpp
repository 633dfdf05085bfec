#include "link/read_write_interface.hpp"

#include <algorithm>

namespace ns {

awaitable<std::size_t> ReadWriteInterface::read_into(std::uint8_t* dst, std::size_t n) {
    Bytes data = co_await read(n);
    const std::size_t got = std::min(data.size(), n);
    std::copy_n(data.begin(), got, dst);
    co_return got;
}

}  // namespace ns
