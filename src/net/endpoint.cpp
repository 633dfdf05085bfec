/*
 * Splits a URL into the parts a connection needs and builds the Host value back from them.
 */
#include "net/endpoint.hpp"

#include <boost/url/parse.hpp>

#include "net/net_error.hpp"

namespace ns::net {

std::string Endpoint::host_header() const {
    // The port is stored apart, so a colon in the host marks an IPv6 address: ::1 with port 8443
    // gives [::1]:8443, while a secure endpoint on 443 shows no port.
    const bool v6 = host.find(':') != std::string::npos;
    std::string h = v6 ? "[" + host + "]" : host;
    if (port != (secure ? "443" : "80")) h += ":" + port;
    return h;
}

Endpoint parse_url(const std::string& url, const char* plain_scheme, const char* secure_scheme) {
    auto r = boost::urls::parse_uri(url);
    if (!r) throw NetError(ErrorKind::other, "Invalid URL: " + url);
    const auto& u = *r;
    Endpoint ep;
    const std::string scheme = u.scheme();
    if (scheme == secure_scheme) {
        ep.secure = true;
    } else if (scheme != plain_scheme) {
        throw NetError(ErrorKind::other, "Unsupported URL scheme: " + url);
    }
    if (u.host_type() == boost::urls::host_type::ipv6) {
        ep.host = u.host_ipv6_address().to_string();
    } else {
        ep.host = u.host_address();
    }
    if (ep.host.empty()) throw NetError(ErrorKind::other, "Invalid URL (no host): " + url);
    // A colon with no digits after it counts as no port.
    ep.port = u.has_port() && !u.port().empty() ? std::string(u.port()) : (ep.secure ? "443" : "80");
    // Path and query stay percent-encoded, ready for the request line; a fragment is dropped.
    ep.target = u.encoded_path();
    if (ep.target.empty()) ep.target = "/";
    if (u.has_query()) ep.target += "?" + std::string(u.encoded_query());
    return ep;
}

}  // namespace ns::net
