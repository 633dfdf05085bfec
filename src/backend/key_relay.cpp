#include "backend/key_relay.hpp"

#include <chrono>

#include "core/encoding.hpp"
#include "core/errors.hpp"

namespace ns {

std::optional<std::string> KeyDeriveCache::get(const std::string& key) const {
    auto it = map_.find(key);
    if (it == map_.end()) return std::nullopt;
    return it->second;
}

void KeyDeriveCache::put(const std::string& key, std::string derived) { map_[key] = std::move(derived); }

void KeyDeriveCache::clear() {
    map_.clear();
    backend_log().info("Cleared key_derive_sha512 cache");
}

std::string mask_derived_key(const std::string& derived_b64, std::uint64_t stamp_ms) {
    const Bytes key = base64_decode(derived_b64);
    std::uint8_t stamp[8];
    // Highest byte first: the shift runs from 56 down to 0, so a stamp of 0x0102 puts 01 at index
    // 6 and 02 at index 7.
    for (int i = 0; i < 8; ++i) stamp[i] = static_cast<std::uint8_t>(stamp_ms >> (56 - 8 * i));
    // Key bytes past the 32nd are left out and a short key is not padded: 16 bytes give 48 bytes
    // of output, 32 or more give 64.
    const std::size_t n = key.size() < 32 ? key.size() : 32;
    Bytes out(n + 32);
    for (std::size_t i = 0; i < n; ++i) out[i] = key[i] ^ stamp[i % 8];
    std::uint8_t random[24];
    random_bytes(random, sizeof random);
    // Each group of four ends in a stamp byte, so the stamp can be gathered from offsets n + 3, n
    // + 7 and so on up to n + 31 to undo the XOR.
    for (std::size_t i = 0; i < 8; ++i) {
        out[n + 4 * i] = random[3 * i];
        out[n + 4 * i + 1] = random[3 * i + 1];
        out[n + 4 * i + 2] = random[3 * i + 2];
        out[n + 4 * i + 3] = stamp[i];
    }
    return base64_encode(out);
}

std::string process_derived_key(const std::string& derived_b64) {
    try {
        using namespace std::chrono;
        const auto now_us = duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
        std::uint8_t r[2];
        random_bytes(r, sizeof r);
        // Two random bytes form a number up to 65535; 0x04 and 0xD2 make 1234, which leaves 234.
        const unsigned jitter_ms = ((r[0] << 8) | r[1]) % 1000;  // 0..999
        const std::uint64_t stamp = static_cast<std::uint64_t>(now_us) / 1000 + jitter_ms;
        return mask_derived_key(derived_b64, stamp);
    } catch (const std::exception& e) {
        backend_log().error(std::string("Key processing failed: ") + e.what());
        return derived_b64;
    }
}

namespace {

Json result(bool success, const char* member, Json value) {
    Json r = Json::object();
    r["success"] = success;
    r[member] = std::move(value);
    return r;
}

// Falsy like an absent key: null, "", 0, false, an empty list or object.
bool is_missing(const Json& v) {
    if (v.is_null()) return true;
    if (v.is_string()) return v.get_ref<const std::string&>().empty();
    if (v.is_array() || v.is_object()) return v.empty();
    if (v.is_boolean()) return !v.get<bool>();
    if (v.is_number()) return v.get<double>() == 0;
    return false;
}

// Names the cache entry in the log without the input key: the key length and a short keyed digest.
// Its key is made at start and never leaves the process, so the log cannot be used to test guesses
// of an input key offline; within a run the same entry keeps its id.
std::string entry_label(const std::string& cache_key, const Json& key_length) {
    static const std::string log_key = [] {
        std::string k(32, '\0');
        random_bytes(reinterpret_cast<std::uint8_t*>(k.data()), k.size());
        return k;
    }();
    return "key_length=" + display_text(key_length) +
           " id=" + hmac_sha256_hex(log_key, cache_key).substr(0, 8);
}

}  // namespace

awaitable<Json> key_derive_sha512_handler(KeyDeriveCache& cache, BackendCall call, Json data) {
    std::string error;
    try {
        if (!data.is_object()) throw Error("'" + json_kind(data) + "' object has no attribute 'get'");
        const Json input_key = data.contains("input_key") ? data["input_key"] : Json();
        const Json key_length = data.contains("key_length") ? data["key_length"] : Json(32);
        if (is_missing(input_key)) co_return result(false, "error", "Missing input_key parameter");

        const std::string cache_key = display_text(input_key) + "_" + display_text(key_length);
        const std::string label = entry_label(cache_key, key_length);
        Json params = Json::object();
        params["input_key"] = input_key;
        params["key_length"] = key_length;

        auto cached = cache.get(cache_key);
        if (cached) backend_log().info("Cache hit for key_derive_sha512: " + label);
        std::string derived = cached.value_or("");
        if (!derived.empty()) {
            backend_log().info("Using cached original key for: " + label);
        } else {
            Json reply = co_await call("key_derive_sha512", std::move(params));
            const bool ok = reply.is_object() && reply.contains("success") && reply["success"].is_boolean() &&
                            reply["success"].get<bool>() && reply.contains("derived_key");
            if (!ok) co_return reply;
            const Json& dk = reply["derived_key"];
            if (!dk.is_string()) {
                // Not a text: nothing to mask; cached and handed back as it came.
                backend_log().error("Key processing failed: derived_key must be str, not " + json_kind(dk));
                co_return result(true, "derived_key", dk);
            }
            derived = dk.get<std::string>();
            cache.put(cache_key, derived);
            backend_log().info("Cached new original key for: " + label);
        }
        co_return result(true, "derived_key", process_derived_key(derived));
    } catch (...) {
        error = current_failure_text();
    }
    co_return result(false, "error", "WebSocket call failed: " + error);
}

}  // namespace ns
