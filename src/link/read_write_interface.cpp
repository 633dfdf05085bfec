/*
 * Supplies the two pieces a transport need not write itself: a read_into() that reads into a
 * buffer and copies out, and a loop sending one block to its end.
 */
#include "link/read_write_interface.hpp"

#include "core/errors.hpp"

namespace ns {

awaitable<std::size_t> ReadWriteInterface::read_into(std::uint8_t* dst, std::size_t n) {
    const Bytes data = co_await read(n);
    co_return copy_into(data, dst, n);
}

awaitable<std::size_t> write_whole(ReadWriteInterface& writer, Bytes data) {
    const WriteUnit unit{std::move(data), {}, {}, {}};
    const std::uint64_t size = unit.size();
    std::uint64_t from = writer.write_some_now(unit, 0);
    while (from < size) from += co_await writer.write_some(unit, from);
    co_return static_cast<std::size_t>(size);
}

}  // namespace ns
