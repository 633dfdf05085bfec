#include "link/read_write_interface.hpp"

#include "core/errors.hpp"

namespace ns {

awaitable<std::size_t> ReadWriteInterface::read_into(std::uint8_t* dst, std::size_t n) {
    const Bytes data = co_await read(n);
    co_return copy_into(data, dst, n);
}

bool ReadWriteInterface::write_now(WriteUnit&) { throw Error("this transport cannot write at once"); }

awaitable<void> ReadWriteInterface::finish_write() { co_return; }

}  // namespace ns
