#include "playback/audio_decoder.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <exception>
#include <mutex>
#include <string>

#include <mpg123.h>
#include <sndfile.h>

#include "core/errors.hpp"

namespace ns {

namespace {

enum class Codec { mp3, sndfile };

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
std::vector<Codec> codec_order(const std::uint8_t* d, std::size_t n) {
    const std::size_t off = id3_length(d, n);
    if (sndfile_container(d + off, n - off)) return {Codec::sndfile, Codec::mp3};
    if (off > 0 || (n >= 2 && d[0] == 0xFF && (d[1] & 0xE0) == 0xE0)) return {Codec::mp3};
    return {Codec::sndfile, Codec::mp3};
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
sf_count_t vio_seek(sf_count_t off, int whence, void* u) { return static_cast<MemoryFile*>(u)->seek(off, whence); }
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

DecodedAudio decode_sndfile(const std::uint8_t* data, std::size_t size) {
    MemoryFile mem{data, static_cast<std::int64_t>(size)};
    SF_VIRTUAL_IO vio{vio_len, vio_seek, vio_read, vio_write, vio_tell};
    SF_INFO info{};
    SNDFILE* sf = sf_open_virtual(&vio, SFM_READ, &info, &mem);
    if (!sf) throw Error(std::string("cannot open audio: ") + sf_strerror(nullptr));
    struct Closer {
        SNDFILE* f;
        ~Closer() { sf_close(f); }
    } closer{sf};
    if (info.channels <= 0 || info.samplerate <= 0) throw Error("audio has no channels or no sample rate");
    // libsndfile's own MP3 path prints to stderr and truncates VBR files: MP3 is mpg123's.
    if ((info.format & SF_FORMAT_TYPEMASK) == SF_FORMAT_MPEG) throw Error("MP3 data not decodable");
    if (!played_format(info.format)) throw Error("not WAV, FLAC or Ogg Vorbis audio");

    DecodedAudio out;
    out.channels = info.channels;
    out.sample_rate = info.samplerate;
    const sf_count_t chunk = std::max(1, 16384 / info.channels);
    const std::size_t per_chunk = static_cast<std::size_t>(chunk) * static_cast<std::size_t>(info.channels);
    // Float data read as short would wrap beyond full scale: read floats and clip ourselves.
    if (is_float_coded(info.format)) {
        std::vector<float> buf(per_chunk);
        for (;;) {
            const sf_count_t got = sf_readf_float(sf, buf.data(), chunk);
            if (got <= 0) break;
            const auto n = static_cast<std::size_t>(got) * static_cast<std::size_t>(info.channels);
            for (std::size_t i = 0; i < n; ++i) out.samples.push_back(float_to_s16(buf[i]));
        }
    } else {
        std::vector<short> buf(per_chunk);
        for (;;) {
            const sf_count_t got = sf_readf_short(sf, buf.data(), chunk);
            if (got <= 0) break;
            out.samples.insert(out.samples.end(), buf.begin(),
                               buf.begin() + static_cast<std::ptrdiff_t>(got * info.channels));
        }
    }
    if (out.samples.empty()) {
        const int err = sf_error(sf);
        throw Error(err != SF_ERR_NO_ERROR ? std::string("cannot decode audio: ") + sf_strerror(sf)
                                           : std::string("audio holds no samples"));
    }
    return out;
}

// --- libmpg123: MP3 (CBR, VBR, with or without tags) ---

void mpg123_init_once() {
    static std::once_flag once;
    std::call_once(once, [] { mpg123_init(); });
}

DecodedAudio decode_mp3(const std::uint8_t* data, std::size_t size) {
    mpg123_init_once();
    int err = MPG123_OK;
    mpg123_handle* mh = mpg123_new(nullptr, &err);
    if (!mh) throw Error(std::string("cannot start the MP3 decoder: ") + mpg123_plain_strerror(err));
    struct Closer {
        mpg123_handle* h;
        ~Closer() {
            mpg123_close(h);
            mpg123_delete(h);
        }
    } closer{mh};
    mpg123_param(mh, MPG123_ADD_FLAGS, MPG123_QUIET, 0);
    // One fixed output encoding at the stream's own rate and channels.
    mpg123_format_none(mh);
    const long* rates = nullptr;
    size_t n_rates = 0;
    mpg123_rates(&rates, &n_rates);
    for (size_t i = 0; i < n_rates; ++i) mpg123_format(mh, rates[i], MPG123_MONO | MPG123_STEREO, MPG123_ENC_SIGNED_16);

    // Feed mode resyncs past damage quietly; the reader mode prints notes and gives up sooner.
    if (mpg123_open_feed(mh) != MPG123_OK || mpg123_feed(mh, data, size) != MPG123_OK)
        throw Error(std::string("cannot open MP3: ") + mpg123_strerror(mh));

    DecodedAudio out;
    std::vector<unsigned char> buf(32768);
    int r = MPG123_OK;
    int idle_reads = 0;
    for (;;) {
        size_t done = 0;
        r = mpg123_read(mh, buf.data(), buf.size(), &done);
        if (r == MPG123_NEW_FORMAT) {
            long rate = 0;
            int ch = 0, enc = 0;
            mpg123_getformat(mh, &rate, &ch, &enc);
            // A stream that changes format midway cannot go to one output stream: keep the first part.
            if (out.channels != 0 && (out.channels != ch || out.sample_rate != rate)) break;
            out.channels = ch;
            out.sample_rate = static_cast<int>(rate);
            continue;
        }
        if (done > 0 && out.channels > 0) {
            const auto* s = reinterpret_cast<const std::int16_t*>(buf.data());
            out.samples.insert(out.samples.end(), s, s + done / sizeof(std::int16_t));
        }
        if (r != MPG123_OK) break;  // NEED_MORE: everything fed has been decoded
        if (done == 0 && ++idle_reads > 10000) break;
    }
    if (out.samples.empty()) {
        throw Error(r == MPG123_ERR ? std::string("cannot decode MP3: ") + mpg123_strerror(mh)
                                    : std::string("audio holds no samples"));
    }
    // A partial frame at the end can leave half a sample frame: drop it.
    out.samples.resize(out.samples.size() - out.samples.size() % static_cast<std::size_t>(out.channels));
    return out;
}

}  // namespace

DecodedAudio decode_audio(const std::uint8_t* data, std::size_t size) {
    if (size == 0) throw Error("Failed to decode audio: no data");
    std::string reasons;
    for (Codec c : codec_order(data, size)) {
        try {
            return c == Codec::mp3 ? decode_mp3(data, size) : decode_sndfile(data, size);
        } catch (const Error& e) {
            if (!reasons.empty()) reasons += "; ";
            reasons += e.what();
        }
    }
    throw Error("Failed to decode audio: " + reasons);
}

}  // namespace ns
