#pragma once
// JSON values keep their members in build order. Everything the service sends goes through
// to_wire(): one line, ", " between members and elements, ": " after names, raw UTF-8.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/memory.hpp"

namespace ns {

// Members in insertion order; large arrays and objects get the huge-page hint.
using Json = nlohmann::basic_json<nlohmann::ordered_map, std::vector, std::string, bool, std::int64_t,
                                  std::uint64_t, double, HugePageHintAllocator>;

// Throws Error when a string inside is not valid UTF-8 (the value cannot be written).
std::string to_wire(const Json& value);

// Arrays and objects nested deeper than this are refused.
inline constexpr std::size_t kMaxJsonDepth = 1000;

// One JSON value of any kind, or nothing for text that strict JSON rejects or that nests deeper
// than kMaxJsonDepth.
std::optional<Json> parse_json(std::string_view text);

// The same for an outside server's answer, where a few megabytes of text can cost gigabytes once
// parsed ("[0,0,...]" costs 8 times its size): nothing also when the parsed value would take more
// than about `max_cost` bytes, which is estimated as it is read and sets `*too_costly`.
std::optional<Json> parse_json(std::string_view text, std::size_t max_cost, bool* too_costly);

// The value as error texts show it: None, True, 12, 1.5, or a string as it stands.
std::string display_text(const Json& value);

// A value's kind as failure texts name it: NoneType, bool, str, list, dict, float, int.
std::string json_kind(const Json& value);

}  // namespace ns
