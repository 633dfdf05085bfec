#pragma once
// Text that arrives in pieces (an open "speak"), cut into sentences as soon as each is complete,
// for a synthesis of its own. No I/O.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "speech/edge_tts_protocol.hpp"

namespace ns {

// A sentence ends after 。！？；!?; or a line break, and after a '.' followed by white space (a '.'
// last in what has arrived may be a decimal point still being written: it waits for the next
// character, or for the end). No sentence is longer than `limit` bytes: a longer run is cut at
// its last line break or space within the limit, else at the last character boundary. Text may
// arrive cut anywhere, inside a UTF-8 character too. Sentences come out trimmed, never empty.
class SentenceCutter {
public:
    explicit SentenceCutter(std::size_t limit = edge::kMaxPieceBytes) : limit_(limit) {}

    void add(std::string_view text) { pending_.append(text); }
    // The sentences complete so far, in order.
    std::vector<std::string> take() { return cut(false); }
    // Everything left, as the last sentences: no more text follows.
    std::vector<std::string> finish() { return cut(true); }
    bool empty() const { return pending_.empty(); }

private:
    std::vector<std::string> cut(bool at_end);

    std::size_t limit_;
    std::string pending_;
};

// Whether a sentence holds anything to say: one of nothing but punctuation and white space
// ("……", "!!", "」。") gives the online service no audio, which would fail the whole entry.
bool has_speech(std::string_view sentence);

}  // namespace ns
