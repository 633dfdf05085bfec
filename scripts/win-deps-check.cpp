// Run by `scripts/win-deps --check` under Wine, linked statically against the prefix: each library
// starts and does the work the service asks of it, so a library trimmed or linked wrongly shows.
#include <mpg123.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <portaudio.h>
#include <sndfile.h>

#include <cmath>
#include <cstdio>
#include <vector>

// Counted rather than fatal, so later checks still run after one fails; main turns the total into
// the exit code.
static int failures = 0;

static void expect(bool ok, const char* what) {
    if (!ok) {
        std::printf("FAILED: %s\n", what);
        ++failures;
    }
}

// A TLS client verifying a self-signed EC certificate for its host name, through a memory pair.
static void tls_handshake(EVP_PKEY* key, X509* cert, int version) {
    SSL_CTX* server_ctx = SSL_CTX_new(TLS_server_method());
    SSL_CTX* client_ctx = SSL_CTX_new(TLS_client_method());
    SSL_CTX_use_certificate(server_ctx, cert);
    SSL_CTX_use_PrivateKey(server_ctx, key);
    // The certificate is its own issuer, so the client can build a chain only if its store holds
    // that same certificate.
    X509_STORE_add_cert(SSL_CTX_get_cert_store(client_ctx), cert);
    SSL_CTX_set_verify(client_ctx, SSL_VERIFY_PEER, nullptr);
    // Equal lower and upper bounds on the client force the version under test, while the server
    // keeps its default range.
    SSL_CTX_set_min_proto_version(client_ctx, version);
    SSL_CTX_set_max_proto_version(client_ctx, version);
    SSL* client = SSL_new(client_ctx);
    SSL* server = SSL_new(server_ctx);
    BIO *client_bio, *server_bio;
    BIO_new_bio_pair(&client_bio, 0, &server_bio, 0);
    // Each SSL object takes over its end of the pair, used for both reading and writing, so
    // SSL_free releases the BIOs too.
    SSL_set_bio(client, client_bio, client_bio);
    SSL_set_bio(server, server_bio, server_bio);
    // This only sends the name in the ClientHello; the next call is what makes verification
    // compare it with the certificate.
    SSL_set_tlsext_host_name(client, "localhost");
    SSL_set1_host(client, "localhost");
    SSL_set_connect_state(client);
    SSL_set_accept_state(server);
    // Both ends run on one thread, so each call goes as far as the bytes already in the pair allow
    // and the other side then takes its turn. The cap of ten rounds ends a handshake that cannot
    // finish.
    for (int i = 0; i < 10 && !(SSL_is_init_finished(client) && SSL_is_init_finished(server)); ++i) {
        SSL_do_handshake(client);
        SSL_do_handshake(server);
    }
    bool ok = SSL_is_init_finished(client) && SSL_get_verify_result(client) == X509_V_OK &&
              SSL_version(client) == version;
    std::printf("%s %s\n", SSL_get_version(client), SSL_get_cipher(client));
    expect(ok, version == TLS1_3_VERSION ? "TLS 1.3 handshake" : "TLS 1.2 handshake");
    SSL_free(client);
    SSL_free(server);
    SSL_CTX_free(client_ctx);
    SSL_CTX_free(server_ctx);
}

static void openssl() {
    unsigned char bytes[32];
    expect(RAND_bytes(bytes, sizeof bytes) == 1, "RAND_bytes");
    // Fetching by name fails when the linked library does not carry the algorithm.
    EVP_KDF* hkdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
    expect(hkdf != nullptr, "HKDF");
    EVP_KDF_free(hkdf);

    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    // The field counts from zero, so 2 means an X.509 v3 certificate.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    // Offsets are seconds from now: valid at once and for one hour.
    X509_gmtime_adj(X509_getm_notBefore(cert), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
    X509_set_issuer_name(cert, X509_get_subject_name(cert));
    X509_set_pubkey(cert, key);
    // Signing comes last because the signature covers the fields set above. X509_sign returns the
    // signature's length, hence the test for more than 0.
    expect(key && X509_sign(cert, key, EVP_sha256()) > 0, "EC key and certificate");
    for (int version : {TLS1_2_VERSION, TLS1_3_VERSION}) tls_handshake(key, cert, version);
    X509_free(cert);
    EVP_PKEY_free(key);
}

// Writes a short tone in each codec the external libraries bring, and reads it back.
static void sndfile() {
    struct Case {
        int format;
        int rate;
        const char* path;
    };
    // Opus gets its own rate because it does not take 44100 Hz.
    for (const Case& c : {Case{SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 44100, "check.flac"},
                          Case{SF_FORMAT_OGG | SF_FORMAT_VORBIS, 44100, "check.ogg"},
                          Case{SF_FORMAT_OGG | SF_FORMAT_OPUS, 48000, "check.opus"}}) {
        // A quarter of a second: 11025 samples at 44100 Hz, 12000 at 48000 Hz. A step of 0.06
        // radians gives about 421 Hz and 458 Hz.
        std::vector<float> tone(c.rate / 4);
        for (size_t i = 0; i < tone.size(); ++i) tone[i] = 0.5f * std::sin(i * 0.06f);
        SF_INFO info{};
        info.samplerate = c.rate;
        info.channels = 1;
        info.format = c.format;
        SNDFILE* out = sf_open(c.path, SFM_WRITE, &info);
        bool ok = out && sf_writef_float(out, tone.data(), tone.size()) == sf_count_t(tone.size());
        // Closing finishes the encoder's output, so it must come before the file is opened for
        // reading.
        sf_close(out);
        SF_INFO read_info{};
        SNDFILE* in = ok ? sf_open(c.path, SFM_READ, &read_info) : nullptr;
        // Samples are not compared, as Vorbis and Opus are lossy; the format and a non-zero length
        // must match.
        ok = in && read_info.format == c.format && read_info.frames > 0;
        sf_close(in);
        std::remove(c.path);
        expect(ok, c.path);
    }
}

int main() {
    openssl();
    sndfile();
    expect(mpg123_init() == MPG123_OK, "mpg123_init");
    mpg123_handle* decoder = mpg123_new(nullptr, nullptr);
    expect(decoder != nullptr, "mpg123_new");
    mpg123_delete(decoder);
    // Wine without a sound server may list no device: only a failure to start counts.
    expect(Pa_Initialize() == paNoError, "Pa_Initialize");
    std::printf("%s; %s; %s; host APIs:", OpenSSL_version(OPENSSL_VERSION), Pa_GetVersionText(),
                sf_version_string());
    // The count is negative if PortAudio did not start, and the loop then prints nothing.
    for (PaHostApiIndex i = 0; i < Pa_GetHostApiCount(); ++i) std::printf(" %s", Pa_GetHostApiInfo(i)->name);
    std::printf("; %d devices\n", Pa_GetDeviceCount());
    Pa_Terminate();
    std::puts(failures ? "FAILED" : "OK");
    return failures ? 1 : 0;
}
