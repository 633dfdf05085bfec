#pragma once
// A throwaway certificate authority and a server certificate signed by it, made in memory with
// OpenSSL, for a back-end that runs without certificates of its own (tests, the demo).
#include <string>
#include <vector>

namespace backend_server {

struct Pki {
    std::string ca_pem;           // the CA certificate: what a client trusts
    std::string server_cert_pem;  // the server certificate, then the CA certificate
    std::string server_key_pem;
};

// The server certificate names every host in `names` (DNS names or IP addresses).
Pki make_test_pki(const std::vector<std::string>& names);

// HKDF-SHA512 of `input` with `secret` as the salt; `length` bytes.
std::string hkdf_sha512(const std::string& input, const std::string& secret, std::size_t length);

}  // namespace backend_server
