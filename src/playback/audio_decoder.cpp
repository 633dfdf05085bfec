#include "playback/audio_decoder.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <exception>
#include <mutex>
#include <optional>
#include <string>

#include <mpg123.h>
#include <sndfile.h>

#include "core/errors.hpp"

namespace ns {

namespace {

enum class CodecKind { mp3, sndfile };

bool starts_with(const std::uint8_t* d, std::size_t n, const char* magic) {
    const std::size_t m = std::strlen(magic);
    return n >= m && std::memcmp(d, magic, m) == 0;
}

bool sndfile_container(const std::uint8_t* d, std::size_t n) {
    return starts_with(d, n, "RIFF") || starts_with(d, n, "RIFX") || starts_with(d, n, "RF64") ||
           starts_with(d, n, "fLaC") || starts_with(d, n, "OggS");
}

// The player plays WAV (with its 64-bit forms), FLAC and Ogg Vorbis from libsndfile, and nothing
// else it happens to know (AIFF, AU, CAF, Ogg Opus, ...): such data ends its entry silently.
bool played_format(int format) {
    switch (format & SF_FORMAT_TYPEMASK) {
        case SF_FORMAT_WAV:
        case SF_FORMAT_WAVEX:
        case SF_FORMAT_RF64:
        case SF_FORMAT_W64:
        case SF_FORMAT_FLAC:
            return true;
        case SF_FORMAT_OGG:
            return (format & SF_FORMAT_SUBMASK) == SF_FORMAT_VORBIS;
        default:
            return false;
    }
}

// Length of the ID3v2 tags in front, if any.
std::size_t id3_length(const std::uint8_t* d, std::size_t n) {
    std::size_t off = 0;
    while (n - off >= 10 && starts_with(d + off, n - off, "ID3")) {
        const std::uint8_t* h = d + off;
        const std::size_t body = (std::size_t(h[6] & 0x7F) << 21) | (std::size_t(h[7] & 0x7F) << 14) |
                                 (std::size_t(h[8] & 0x7F) << 7) | std::size_t(h[9] & 0x7F);
        off += 10 + body + ((h[5] & 0x10) ? 10 : 0);
        if (off >= n) return n;
    }
    return off;
}

// Containers libsndfile knows announce themselves, possibly behind an ID3 tag; MP3 starts with a tag
// or a frame sync. MP3-looking data never goes to libsndfile: its MP3 path prints to stderr.
std::vector<CodecKind> codec_order(const std::uint8_t* d, std::size_t n) {
    const std::size_t off = id3_length(d, n);
    if (sndfile_container(d + off, n - off)) return {CodecKind::sndfile, CodecKind::mp3};
    if (off > 0 || (n >= 2 && d[0] == 0xFF && (d[1] & 0xE0) == 0xE0)) return {CodecKind::mp3};
    return {CodecKind::sndfile, CodecKind::mp3};
}

std::int16_t float_to_s16(float x) {
    if (!(x == x)) return 0;  // NaN
    const float scaled = x * 32768.0f;
    if (scaled >= 32767.0f) return 32767;
    if (scaled <= -32768.0f) return -32768;
    return static_cast<std::int16_t>(std::lrint(scaled));
}

struct MemoryFile {
    const std::uint8_t* data;
    std::int64_t size;
    std::int64_t pos = 0;

    std::int64_t read(void* out, std::int64_t want) {
        const std::int64_t n = std::clamp<std::int64_t>(size - pos, 0, std::max<std::int64_t>(want, 0));
        if (n > 0) std::memcpy(out, data + pos, static_cast<std::size_t>(n));
        pos += n;
        return n;
    }
    std::int64_t seek(std::int64_t offset, int whence) {
        std::int64_t base = whence == SEEK_CUR ? pos : whence == SEEK_END ? size : 0;
        if (whence != SEEK_SET && whence != SEEK_CUR && whence != SEEK_END) return -1;
        // Overflow-safe: a hostile header may ask for any offset.
        if ((offset > 0 && base > INT64_MAX - offset) || base + offset < 0) return -1;
        pos = base + offset;
        return pos;
    }
};

// --- libsndfile: WAV, FLAC, Ogg Vorbis (and whatever else it recognises) ---

sf_count_t vio_len(void* u) { return static_cast<MemoryFile*>(u)->size; }
sf_count_t vio_seek(sf_count_t off, int whence, void* u) {
    return static_cast<MemoryFile*>(u)->seek(off, whence);
}
sf_count_t vio_read(void* p, sf_count_t n, void* u) { return static_cast<MemoryFile*>(u)->read(p, n); }
sf_count_t vio_write(const void*, sf_count_t, void*) { return 0; }
sf_count_t vio_tell(void* u) { return static_cast<MemoryFile*>(u)->pos; }

bool is_float_coded(int format) {
    switch (format & SF_FORMAT_SUBMASK) {
        case SF_FORMAT_FLOAT:
        case SF_FORMAT_DOUBLE:
        case SF_FORMAT_VORBIS:
        case SF_FORMAT_OPUS:
            return true;
        default:
            return false;
    }
}

}  // namespace

// One codec's progressive output: blocks of whole frames until the end.
struct AudioDecoder::Codec {
    enum class Step { block, more, end };
    virtual ~Codec() = default;
    // Replaces `out` with the next block (block), or says that it needs more of the input (more,
    // never once the input has ended) or that the stream is over (end); `out` is empty but for block.
    virtual Step next(Input& in, std::vector<std::int16_t>& out) = 0;
    // Why nothing came out, when the first block is already the end.
    virtual std::string nothing_decoded() = 0;
    int channels = 0;
    int sample_rate = 0;
};

using Step = AudioDecoder::Codec::Step;

namespace {

class SndfileCodec final : public AudioDecoder::Codec {
public:
    SndfileCodec(const std::uint8_t* data, std::size_t size) : mem_{data, static_cast<std::int64_t>(size)} {
        SF_INFO info{};
        sf_.reset(sf_open_virtual(&vio_, SFM_READ, &info, &mem_));
        if (!sf_) throw Error(std::string("cannot open audio: ") + sf_strerror(nullptr));
        if (info.channels <= 0 || info.samplerate <= 0)
            throw Error("audio has no channels or no sample rate");
        // libsndfile's own MP3 path prints to stderr and truncates VBR files: MP3 is mpg123's.
        if ((info.format & SF_FORMAT_TYPEMASK) == SF_FORMAT_MPEG) throw Error("MP3 data not decodable");
        if (!played_format(info.format)) throw Error("not WAV, FLAC or Ogg Vorbis audio");
        channels = info.channels;
        sample_rate = info.samplerate;
        chunk_ = std::max(1, static_cast<int>(kDecodeBlockSamples) / info.channels);
        // Float data read as short would wrap beyond full scale: read floats and clip ourselves.
        if (is_float_coded(info.format))
            floats_.resize(static_cast<std::size_t>(chunk_) * static_cast<std::size_t>(channels));
    }
    Step next(AudioDecoder::Input&, std::vector<std::int16_t>& out) override {
        const std::size_t per_chunk = static_cast<std::size_t>(chunk_) * static_cast<std::size_t>(channels);
        if (!floats_.empty()) {
            const sf_count_t got = sf_readf_float(sf_.get(), floats_.data(), chunk_);
            const std::size_t n =
                got > 0 ? static_cast<std::size_t>(got) * static_cast<std::size_t>(channels) : 0;
            out.resize(n);
            for (std::size_t i = 0; i < n; ++i) out[i] = float_to_s16(floats_[i]);
        } else {
            out.resize(per_chunk);
            const sf_count_t got = sf_readf_short(sf_.get(), out.data(), chunk_);
            out.resize(got > 0 ? static_cast<std::size_t>(got) * static_cast<std::size_t>(channels) : 0);
        }
        return out.empty() ? Step::end : Step::block;
    }

    std::string nothing_decoded() override {
        return sf_error(sf_.get()) != SF_ERR_NO_ERROR
                   ? std::string("cannot decode audio: ") + sf_strerror(sf_.get())
                   : std::string("audio holds no samples");
    }

private:
    MemoryFile mem_;
    SF_VIRTUAL_IO vio_{vio_len, vio_seek, vio_read, vio_write, vio_tell};
    // Closed however the constructor ends.
    std::unique_ptr<SNDFILE, decltype([](SNDFILE* f) { sf_close(f); })> sf_;
    sf_count_t chunk_ = 1;
    std::vector<float> floats_;
};

// --- libmpg123: MP3 (CBR, VBR, with or without tags) ---

void mpg123_init_once() {
    static std::once_flag once;
    std::call_once(once, [] { mpg123_init(); });
}

class Mp3Codec final : public AudioDecoder::Codec {
public:
    Mp3Codec() {
        mpg123_init_once();
        int err = MPG123_OK;
        mh_.reset(mpg123_new(nullptr, &err));
        if (!mh_) throw Error(std::string("cannot start the MP3 decoder: ") + mpg123_plain_strerror(err));
        mpg123_param(mh_.get(), MPG123_ADD_FLAGS, MPG123_QUIET, 0);
        // One fixed output encoding at the stream's own rate and channels.
        mpg123_format_none(mh_.get());
        const long* rates = nullptr;
        size_t n_rates = 0;
        mpg123_rates(&rates, &n_rates);
        for (size_t i = 0; i < n_rates; ++i)
            mpg123_format(mh_.get(), rates[i], MPG123_MONO | MPG123_STEREO, MPG123_ENC_SIGNED_16);
        // Feed mode resyncs past damage quietly; the reader mode prints notes and gives up sooner.
        if (mpg123_open_feed(mh_.get()) != MPG123_OK)
            throw Error(std::string("cannot open MP3: ") + mpg123_strerror(mh_.get()));
    }
    Step next(AudioDecoder::Input& in, std::vector<std::int16_t>& out) override {
        out.clear();
        while (!ended_ && out.empty()) {
            size_t done = 0;
            result_ = mpg123_read(mh_.get(), buf_.data(), buf_.size(), &done);
            // Samples decoded before a format change (or a resync that announces the same
            // format again) come with it, in the format before it.
            if (done > 0 && channels > 0) take(done, out);
            if (result_ == MPG123_NEW_FORMAT) {
                long rate = 0;
                int ch = 0, enc = 0;
                mpg123_getformat(mh_.get(), &rate, &ch, &enc);
                // A stream that changes format midway cannot go to one output stream: keep the first part.
                if (channels != 0 && (channels != ch || sample_rate != rate)) {
                    ended_ = true;
                    break;
                }
                const bool first = channels == 0;
                channels = ch;
                sample_rate = static_cast<int>(rate);
                // Told by the first frame itself, before mpg123 decodes further: asked at the first
                // samples, it would tell of whichever frame it had reached, which depends on how
                // the bytes arrived (a damaged stream mixes layers).
                if (first) {
                    skip_ = lead_in_samples();
                    // What the lead-in leaves of its frame (47 samples of 576 at 24 kHz) waits for
                    // a frame's worth more: a first write that short lets the output starve and stop.
                    if (skip_ > 0) hold_ = static_cast<std::size_t>(std::max(mpg123_spf(mh_.get()), 0) * ch);
                }
                continue;
            }
            if (result_ == MPG123_NEED_MORE) {
                if (in.pos < in.size) {
                    if (!feed(in)) ended_ = true;
                    continue;
                }
                if (!out.empty()) break;
                if (!in.ended) return Step::more;
                ended_ = true;  // everything fed has been decoded
                break;
            }
            if (result_ != MPG123_OK)
                ended_ = true;  // a failure
            else if (done == 0 && ++idle_reads_ > 10000)
                ended_ = true;
        }
        if (ended_ && hold_ > 0 && channels > 0) release(out);
        return out.empty() ? Step::end : Step::block;
    }

    std::string nothing_decoded() override {
        return result_ == MPG123_ERR ? std::string("cannot decode MP3: ") + mpg123_strerror(mh_.get())
                                     : std::string("audio holds no samples");
    }

private:
    // The input goes in by pieces so that mpg123 never holds a copy of all of a whole file.
    bool feed(AudioDecoder::Input& in) {
        const std::size_t n = std::min(kFeedBytes, in.size - in.pos);
        if (mpg123_feed(mh_.get(), in.data + in.pos, n) != MPG123_OK) return false;
        in.pos += n;
        return true;
    }

    // Layer III's synthesis gives its first real sample 529 samples into a stream (528 of the
    // filter bank, plus one of mpg123's): what comes before is the decoder's own start, never audio
    // that was encoded. mpg123 drops it, with the encoder's delay, only when a LAME/Xing tag says
    // so; otherwise it goes here. That is the one part of an untagged stream's lead-in that can be
    // known: the encoder's own delay (lame: 576) and padding are not in the stream and stay.
    static constexpr std::size_t kLayer3DecoderDelay = 529;
    std::size_t lead_in_samples() {
        mpg123_frameinfo info{};
        long delay = -1;
        double unused = 0;
        if (mpg123_info(mh_.get(), &info) != MPG123_OK || info.layer != 3) return 0;
        if (mpg123_getstate(mh_.get(), MPG123_ENC_DELAY, &delay, &unused) == MPG123_OK && delay >= 0)
            return 0;  // tagged: mpg123 has dropped it
        return kLayer3DecoderDelay * static_cast<std::size_t>(channels);
    }

    // Whole frames go out; a partial frame waits for the rest (and is dropped at the end).
    void take(std::size_t bytes, std::vector<std::int16_t>& out) {
        const auto* s = reinterpret_cast<const std::int16_t*>(buf_.data());
        std::size_t n = bytes / sizeof(std::int16_t);
        const std::size_t skipped = std::min(skip_, n);
        skip_ -= skipped;
        s += skipped;
        n -= skipped;
        pending_.insert(pending_.end(), s, s + n);
        if (pending_.size() < hold_) return;
        release(out);
    }
    void release(std::vector<std::int16_t>& out) {
        hold_ = 0;
        const std::size_t whole = pending_.size() - pending_.size() % static_cast<std::size_t>(channels);
        out.insert(out.end(), pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(whole));
        pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(whole));
    }

    static constexpr std::size_t kFeedBytes = 64 * 1024;
    // Deleted however the constructor ends.
    std::unique_ptr<mpg123_handle, decltype([](mpg123_handle* h) {
                        mpg123_close(h);
                        mpg123_delete(h);
                    })>
        mh_;
    std::vector<unsigned char> buf_ = std::vector<unsigned char>(kDecodeBlockSamples * sizeof(std::int16_t));
    std::vector<std::int16_t> pending_;
    int result_ = MPG123_OK;
    std::size_t skip_ = 0;  // of the decoder's lead-in, still to drop
    std::size_t hold_ = 0;  // samples kept back until this many have come after the lead-in
    int idle_reads_ = 0;
    bool ended_ = false;
};

// --- WAV of integer or float PCM, decoded as its bytes come ---

std::uint32_t le32(const std::uint8_t* p) {
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
           std::uint32_t(p[3]) << 24;
}
std::uint16_t le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }

class WavCodec final : public AudioDecoder::Codec {
public:
    enum class Header { ok, more, other };
    // Reads the header from the start of the input; on ok the input stands at the first sample.
    // `other`: a RIFF file this codec does not stream (compressed, damaged, odd): it goes whole to
    // libsndfile, which judges it.
    Header open(AudioDecoder::Input& in) {
        const std::uint8_t* d = in.data;
        const std::size_t n = in.size;
        const auto more = [&] { return in.ended ? Header::other : Header::more; };
        if (n < 12) return more();
        std::size_t p = 12;
        bool have_fmt = false;
        for (;;) {
            if (p > kHeaderLimit) return Header::other;  // a huge chunk before the audio
            if (n - p < 8) return more();
            const std::uint8_t* id = d + p;
            const std::uint32_t size = le32(d + p + 4);
            p += 8;
            if (std::memcmp(id, "data", 4) == 0) {
                if (!have_fmt) return Header::other;
                // 0 and 0xFFFFFFFF: a stream that did not know its length when it began.
                if (size != 0 && size != 0xFFFFFFFFu) left_ = size;
                in.pos = p;
                return Header::ok;
            }
            const std::size_t padded = std::size_t(size) + (size & 1);
            if (padded > kHeaderLimit) return Header::other;
            if (n - p < padded) return more();
            if (std::memcmp(id, "fmt ", 4) == 0) {
                if (size < 16 || !read_format(d + p, size)) return Header::other;
                have_fmt = true;
            }
            p += padded;
        }
    }

    Step next(AudioDecoder::Input& in, std::vector<std::int16_t>& out) override {
        out.clear();
        std::size_t avail = in.size - in.pos;
        if (left_) avail = static_cast<std::size_t>(std::min<std::uint64_t>(avail, *left_));
        const std::size_t frames = std::min(avail / frame_bytes_, kDecodeBlockSamples / channels_size());
        if (frames == 0) {
            if (in.ended || (left_ && *left_ < frame_bytes_)) return Step::end;
            return Step::more;
        }
        const std::uint8_t* p = in.data + in.pos;
        const std::size_t samples = frames * static_cast<std::size_t>(channels);
        out.resize(samples);
        const std::size_t width = bits_ / 8;
        for (std::size_t i = 0; i < samples; ++i, p += width) out[i] = sample(p);
        in.pos += frames * frame_bytes_;
        if (left_) *left_ -= frames * frame_bytes_;
        return Step::block;
    }

    std::string nothing_decoded() override { return "audio holds no samples"; }

private:
    static constexpr std::size_t kHeaderLimit = 1 << 20;

    bool read_format(const std::uint8_t* f, std::uint32_t size) {
        unsigned tag = le16(f);
        const unsigned ch = le16(f + 2);
        const std::uint32_t rate = le32(f + 4);
        const unsigned align = le16(f + 12);
        bits_ = le16(f + 14);
        if (tag == 0xFFFE) {  // WAVE_FORMAT_EXTENSIBLE: the sub-format's GUID names the coding
            static constexpr std::uint8_t tail[14] = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80,
                                                      0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
            if (size < 40 || std::memcmp(f + 26, tail, sizeof tail) != 0) return false;
            tag = le16(f + 24);
        }
        float_ = tag == 3;
        const bool known = (tag == 1 && (bits_ == 8 || bits_ == 16 || bits_ == 24 || bits_ == 32)) ||
                           (tag == 3 && (bits_ == 32 || bits_ == 64));
        if (!known || ch == 0 || ch > 1024 || rate == 0 || rate > 0x7FFFFFFF) return false;
        if (align != ch * bits_ / 8) return false;
        channels = static_cast<int>(ch);
        sample_rate = static_cast<int>(rate);
        frame_bytes_ = align;
        return true;
    }
    std::size_t channels_size() const { return static_cast<std::size_t>(channels); }

    // As libsndfile reads them as 16-bit: integer samples keep their top 16 bits (8-bit ones are
    // unsigned), float ones are scaled and clipped.
    std::int16_t sample(const std::uint8_t* p) const {
        if (float_) {
            if (bits_ == 32) {
                float x;
                const std::uint32_t u = le32(p);
                std::memcpy(&x, &u, 4);
                return float_to_s16(x);
            }
            double x;
            const std::uint64_t u = std::uint64_t(le32(p)) | std::uint64_t(le32(p + 4)) << 32;
            std::memcpy(&x, &u, 8);
            return float_to_s16(static_cast<float>(x));
        }
        switch (bits_) {
            case 8:
                return static_cast<std::int16_t>((int(p[0]) - 0x80) * 256);
            case 16:
                return static_cast<std::int16_t>(le16(p));
            case 24:
                return static_cast<std::int16_t>(le16(p + 1));
            default:
                return static_cast<std::int16_t>(le16(p + 2));
        }
    }

    unsigned bits_ = 0;
    bool float_ = false;
    std::size_t frame_bytes_ = 1;
    std::optional<std::uint64_t> left_;  // data bytes still to come, when the header said
};

std::unique_ptr<AudioDecoder::Codec> open_codec(CodecKind c, const AudioDecoder::Input& in) {
    if (c == CodecKind::mp3) return std::make_unique<Mp3Codec>();
    return std::make_unique<SndfileCodec>(in.data, in.size);
}

}  // namespace

AudioDecoder::AudioDecoder() = default;

AudioDecoder::AudioDecoder(const std::uint8_t* data, std::size_t size) : borrowed_(data) {
    if (size == 0) throw Error("Failed to decode audio: no data");
    in_ = Input{data, size, 0, true};
    if (!step()) throw Error("Failed to decode audio: " + failure_);
}

AudioDecoder::~AudioDecoder() = default;

void AudioDecoder::refresh_input() {
    in_.data = reinterpret_cast<const std::uint8_t*>(owned_.data());
    in_.size = owned_.size();
}

void AudioDecoder::feed(const std::uint8_t* data, std::size_t size) {
    if (borrowed_ || in_.ended || finished_ || size == 0) return;
    // What a streaming codec consumed is gone for good; until one is chosen, the file's start stays.
    if (streaming_ && in_.pos > 0) {
        owned_.erase(0, in_.pos);
        in_.pos = 0;
    }
    owned_.append(reinterpret_cast<const char*>(data), size);
    refresh_input();
    wants_input_ = false;
}

void AudioDecoder::end() {
    if (borrowed_) return;
    in_.ended = true;
    refresh_input();
    wants_input_ = false;
}

bool AudioDecoder::choose() {
    const std::uint8_t* d = in_.data;
    const std::size_t n = in_.size;
    const std::size_t off = id3_length(d, n);
    // Enough of the start to tell the format: a RIFF header's first 12 bytes, past any ID3 tag.
    if (!in_.ended && (n < 12 || off >= n || n - off < 4)) {
        wants_input_ = true;
        return false;
    }
    if (n >= 12 && starts_with(d, n, "RIFF") && std::memcmp(d + 8, "WAVE", 4) == 0) {
        auto wav = std::make_unique<WavCodec>();
        const auto h = wav->open(in_);
        if (h == WavCodec::Header::more) {
            wants_input_ = true;
            return false;
        }
        if (h == WavCodec::Header::ok) {
            codec_ = std::move(wav);
            streaming_ = true;
            return true;
        }
    } else if ((off == 0 && n >= 2 && d[0] == 0xFF && (d[1] & 0xE0) == 0xE0) ||
               (off > 0 && !sndfile_container(d + off, n - off))) {
        codec_ = std::make_unique<Mp3Codec>();
        streaming_ = true;
        return true;
    }
    // Any other file is decoded once whole, by the first codec that gives samples.
    if (!in_.ended) {
        wants_input_ = true;
        return false;
    }
    std::string reasons;
    for (CodecKind c : codec_order(d, n)) {
        try {
            in_.pos = 0;
            auto codec = open_codec(c, in_);
            if (codec->next(in_, block_) != Step::block) throw Error(codec->nothing_decoded());
            codec_ = std::move(codec);
            return true;
        } catch (const Error& e) {
            if (!reasons.empty()) reasons += "; ";
            reasons += e.what();
        }
    }
    block_.clear();
    failure_ = reasons;
    finished_ = true;
    return false;
}

bool AudioDecoder::step() {
    block_.clear();
    block_pos_ = 0;
    if (finished_) return false;
    if (!codec_) {
        if (!choose()) return false;
        if (!block_.empty()) {  // the whole-file codec gave its first block while being chosen
            produced_ = true;
            channels_ = codec_->channels;
            sample_rate_ = codec_->sample_rate;
            return true;
        }
    }
    switch (codec_->next(in_, block_)) {
        case Step::block:
            if (!produced_) {
                channels_ = codec_->channels;
                sample_rate_ = codec_->sample_rate;
            }
            produced_ = true;
            return true;
        case Step::more:
            wants_input_ = true;
            return false;
        case Step::end:
            break;
    }
    if (!produced_) failure_ = codec_->nothing_decoded();
    finished_ = true;
    codec_.reset();  // the end: the codec's buffers go now
    owned_.clear();
    owned_.shrink_to_fit();
    refresh_input();
    if (borrowed_) in_ = Input{};
    return false;
}

std::size_t AudioDecoder::read(std::int16_t* out, std::size_t max_samples) {
    std::size_t done = 0;
    while (done < max_samples) {
        if (block_pos_ == block_.size() && !step()) break;
        const std::size_t n = std::min(max_samples - done, block_.size() - block_pos_);
        std::memcpy(out + done, block_.data() + block_pos_, n * sizeof(std::int16_t));
        done += n;
        block_pos_ += n;
    }
    return done;
}

DecodedAudio decode_audio(const std::uint8_t* data, std::size_t size) {
    AudioDecoder decoder(data, size);
    DecodedAudio out;
    out.channels = decoder.channels();
    out.sample_rate = decoder.sample_rate();
    for (;;) {
        const std::size_t at = out.samples.size();
        out.samples.resize(at + kDecodeBlockSamples);
        const std::size_t n = decoder.read(out.samples.data() + at, kDecodeBlockSamples);
        out.samples.resize(at + n);
        if (n == 0) break;
    }
    return out;
}

}  // namespace ns
