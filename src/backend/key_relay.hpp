#pragma once
// The key-derivation relay: derived keys from the back-end, cached for as long as the session
// lasts, handed out in a fresh time-stamped mask on every request.
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>

#include "backend/backend_log.hpp"
#include "core/json.hpp"

namespace ns {

// Cache key "{input_key}_{key_length}" -> the derived key as the back-end's Base64 text. Used on the
// event-loop thread only, and no member waits: a look-up, a store and an emptying each run whole
// between two waits of their callers, so none can interleave with another and no lock is needed.
class KeyDeriveCache {
public:
    std::optional<std::string> get(const std::string& key) const;
    void put(const std::string& key, std::string derived);
    // clear_key_derive_cache: empties the whole cache and logs it.
    void clear();
    std::size_t size() const { return map_.size(); }

private:
    std::unordered_map<std::string, std::string> map_;
};

// The masked key, Base64: L = min(32, n) key bytes XOR the big-endian time stamp (byte i mod 8),
// then 8 x (3 random bytes + time stamp byte i). `stamp_ms` is the time stamp to use.
std::string mask_derived_key(const std::string& derived_b64, std::uint64_t stamp_ms);
// process_derived_key: masks with the current time in milliseconds plus 0..999; on a failure logs
// it and returns the derived key unchanged.
std::string process_derived_key(const std::string& derived_b64);

// "keyDeriveSha512".
awaitable<Json> key_derive_sha512_handler(KeyDeriveCache& cache, BackendCall call, Json data);

}  // namespace ns
