/*
 * Yields a reply's content as owned bytes, reading the file if one is set.
 */
#include "link/reply_body.hpp"

namespace ns {

Bytes ReplyBody::content() && {
    if (!file) return std::move(bytes);
    WriteUnit unit{{}, {}, std::move(file), {}};
    read_file_into_body(unit);
    return std::move(unit.body);
}

}  // namespace ns
