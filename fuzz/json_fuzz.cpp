// parse_json against the library's own reader, Json::parse, on any bytes: the same texts accepted
// and the same values built, node kinds included (tests/core/json_oracle.hpp says what counts).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "tests/core/json_oracle.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (const auto why = ns::json_oracle::disagreement(text)) {
        std::fprintf(stderr, "invariant broken: parse_json and Json::parse disagree: %s\n", why->c_str());
        std::abort();
    }
    return 0;
}
