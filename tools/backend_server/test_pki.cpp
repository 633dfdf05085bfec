/*
 * Makes a small certificate chain in memory and derives keys with HKDF, both through OpenSSL.
 * make_test_pki builds a self-signed CA and then a server certificate signed with the CA key,
 * using new_cert for the common fields, add_ext for the extensions and the pem overloads for the
 * text form. The order matters: names, key and extensions must be in place before signing, because
 * the signature covers them. Failed steps that are checked throw std::runtime_error.
 */
#include "test_pki.hpp"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <stdexcept>

namespace backend_server {

namespace {

// The release function is a template argument, so the deleter holds no state and the unique_ptr
// stays as small as a plain pointer.
template <class T, void (*F)(T*)>
struct Free {
    void operator()(T* p) const { F(p); }
};
using Key = std::unique_ptr<EVP_PKEY, Free<EVP_PKEY, EVP_PKEY_free>>;
using Cert = std::unique_ptr<X509, Free<X509, X509_free>>;
using Bio = std::unique_ptr<BIO, Free<BIO, BIO_free_all>>;

void check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("certificate generation failed: ") + what);
}

// The context lets OpenSSL work out values such as "hash" or "keyid:always" from the two
// certificates. The subject therefore needs its public key already, and the issuer its own key
// identifier. X509_add_ext stores a copy, so the extension is freed here.
void add_ext(X509* cert, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    check(ext != nullptr, value.c_str());
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

// Leaves the issuer name and the signature to the caller.
Cert new_cert(EVP_PKEY* key, const char* cn, long serial) {
    Cert c(X509_new());
    // The field counts from zero, so 2 means X.509 version 3, the one that allows extensions.
    X509_set_version(c.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(c.get()), serial);
    // Starting an hour in the past tolerates a client whose clock runs slightly behind. The end is
    // 365 days from now.
    X509_gmtime_adj(X509_getm_notBefore(c.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(c.get()), 60L * 60 * 24 * 365);
    X509_set_pubkey(c.get(), key);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(c.get()), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
    return c;
}

std::string pem(X509* c) {
    Bio b(BIO_new(BIO_s_mem()));
    PEM_write_bio_X509(b.get(), c);
    char* data = nullptr;
    const long n = BIO_get_mem_data(b.get(), &data);
    // The data still belongs to the BIO, so it must be copied out before the BIO is freed on
    // return.
    return std::string(data, static_cast<std::size_t>(n));
}

std::string pem(EVP_PKEY* k) {
    Bio b(BIO_new(BIO_s_mem()));
    // No cipher and no passphrase are passed, so the key is written unencrypted.
    PEM_write_bio_PrivateKey(b.get(), k, nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    const long n = BIO_get_mem_data(b.get(), &data);
    return std::string(data, static_cast<std::size_t>(n));
}

}  // namespace

Pki make_test_pki(const std::vector<std::string>& names) {
    Key ca_key(EVP_EC_gen("P-256"));
    Key server_key(EVP_EC_gen("P-256"));
    check(ca_key && server_key, "key");

    Cert ca = new_cert(ca_key.get(), "backend_server test CA", 1);
    // Issuer equal to subject, together with signing by its own key, makes this the self-signed
    // root.
    X509_set_issuer_name(ca.get(), X509_get_subject_name(ca.get()));
    add_ext(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE");
    add_ext(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
    // The server's authority key identifier below is copied from this one, so the CA must get it
    // first.
    add_ext(ca.get(), ca.get(), NID_subject_key_identifier, "hash");
    check(X509_sign(ca.get(), ca_key.get(), EVP_sha256()) > 0, "sign CA");

    Cert server = new_cert(server_key.get(), names.empty() ? "localhost" : names.front().c_str(), 2);
    X509_set_issuer_name(server.get(), X509_get_subject_name(ca.get()));
    std::string san;
    for (const auto& n : names) {
        ASN1_OCTET_STRING* ip = a2i_IPADDRESS(n.c_str());
        san += (san.empty() ? "" : ",") + std::string(ip ? "IP:" : "DNS:") + n;
        if (ip) ASN1_OCTET_STRING_free(ip);
    }
    add_ext(server.get(), ca.get(), NID_basic_constraints, "critical,CA:FALSE");
    add_ext(server.get(), ca.get(), NID_key_usage, "critical,digitalSignature,keyEncipherment");
    add_ext(server.get(), ca.get(), NID_ext_key_usage, "serverAuth");
    add_ext(server.get(), ca.get(), NID_subject_key_identifier, "hash");
    add_ext(server.get(), ca.get(), NID_authority_key_identifier, "keyid:always");
    if (!san.empty()) add_ext(server.get(), ca.get(), NID_subject_alt_name, san);
    check(X509_sign(server.get(), ca_key.get(), EVP_sha256()) > 0, "sign server");

    Pki p;
    p.ca_pem = pem(ca.get());
    // The server's own certificate has to come first in a chain file, followed by its issuer.
    p.server_cert_pem = pem(server.get()) + p.ca_pem;
    p.server_key_pem = pem(server_key.get());
    return p;
}

std::string hkdf_sha512(const std::string& input, const std::string& secret, std::size_t length) {
    std::unique_ptr<EVP_KDF, Free<EVP_KDF, EVP_KDF_free>> kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr));
    check(kdf != nullptr, "HKDF");
    std::unique_ptr<EVP_KDF_CTX, Free<EVP_KDF_CTX, EVP_KDF_CTX_free>> ctx(EVP_KDF_CTX_new(kdf.get()));
    char digest[] = "SHA512";
    char info[] = "key_derive_sha512";
    // The entries point at the buffers, so these must outlive the derive call. Size 0 tells
    // OpenSSL to measure the digest name itself, and sizeof info - 1 leaves out the terminating
    // zero: 17 bytes, not 18. Changing the info text changes every derived key.
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<char*>(input.data()), input.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<char*>(secret.data()),
                                          secret.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, info, sizeof info - 1),
        OSSL_PARAM_construct_end(),
    };
    std::string out(length, '\0');
    if (EVP_KDF_derive(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), length, params) != 1)
        throw std::runtime_error("HKDF-SHA512 failed for " + std::to_string(length) + " bytes");
    return out;
}

}  // namespace backend_server
