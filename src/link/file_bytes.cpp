#include "link/file_bytes.hpp"

#include "core/errors.hpp"

namespace ns {

Bytes read_whole_unit(const FileUnit& unit) {
    const std::uint64_t size = unit.file->size();
    Bytes out;
    out.reserve(unit.front.size() + size + unit.back.size());
    out.assign(unit.front.begin(), unit.front.end());
    out.resize(unit.front.size() + static_cast<std::size_t>(size));
    if (unit.file->read_at(out.data() + unit.front.size(), 0, static_cast<std::size_t>(size)) != size)
        throw Error("a file changed while it was read for sending");
    out.insert(out.end(), unit.back.begin(), unit.back.end());
    return out;
}

}  // namespace ns
