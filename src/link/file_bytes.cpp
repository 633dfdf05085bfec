/*
 * Brings a unit's parts into memory: its file into body, or all parts into one buffer in sending
 * order.
 */
#include "link/file_bytes.hpp"

#include "core/errors.hpp"

namespace ns {

void read_file_into_body(WriteUnit& unit) {
    if (!unit.file) return;
    const std::uint64_t size = unit.file->size();
    Bytes body(static_cast<std::size_t>(size));
    // A short read throws before the unit is touched, so it still has its file.
    if (unit.file->read_at(body.data(), 0, body.size()) != size)
        throw Error("a file changed while it was read for sending");
    unit.body = std::move(body);
    unit.file.reset();
}

Bytes joined(WriteUnit unit) {
    read_file_into_body(unit);
    // With front alone, the buffer is moved out uncopied.
    if (unit.body.empty() && unit.back.empty()) return std::move(unit.front);
    Bytes out;
    out.reserve(unit.front.size() + unit.body.size() + unit.back.size());
    out.assign(unit.front.begin(), unit.front.end());
    out.insert(out.end(), unit.body.begin(), unit.body.end());
    out.insert(out.end(), unit.back.begin(), unit.back.end());
    return out;
}

}  // namespace ns
