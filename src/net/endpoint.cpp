#include "net/endpoint.hpp"

#include <algorithm>
#include <cctype>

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

std::string redact_url(std::string_view url) {
    // The authority runs from after "//" (or the start, for a text without a scheme) to the first
    // '/', '?' or '#'; what stands before its last '@' is the user part.
    const std::size_t slashes = url.find("//");
    const std::size_t from = slashes == std::string_view::npos ? 0 : slashes + 2;
    const std::size_t end = std::min(url.find_first_of("/?#", from), url.size());
    const std::size_t at = url.substr(from, end - from).rfind('@');
    if (at == std::string_view::npos) return std::string(url);
    std::string shown(url.substr(0, from));
    shown += "****";
    shown += url.substr(from + at);
    return shown;
}

bool is_loopback_url(const std::string& url) {
    auto r = boost::urls::parse_uri(url);
    if (!r) return false;
    if (r->host_type() == boost::urls::host_type::ipv6) return r->host_ipv6_address().is_loopback();
    if (r->host_type() == boost::urls::host_type::ipv4) return r->host_ipv4_address().is_loopback();
    std::string host = r->host_address();
    for (auto& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return host == "localhost" || host.ends_with(".localhost");
}

Endpoint parse_url(const std::string& url, const char* plain_scheme, const char* secure_scheme) {
    auto r = boost::urls::parse_uri(url);
    if (!r) throw NetError(ErrorKind::other, "Invalid URL: " + redact_url(url));
    const auto& u = *r;
    Endpoint ep;
    const std::string scheme = u.scheme();
    if (scheme == secure_scheme) {
        ep.secure = true;
    } else if (scheme != plain_scheme) {
        throw NetError(ErrorKind::other, "Unsupported URL scheme: " + redact_url(url));
    }
    if (u.host_type() == boost::urls::host_type::ipv6) {
        ep.host = u.host_ipv6_address().to_string();
    } else {
        ep.host = u.host_address();
    }
    if (ep.host.empty()) throw NetError(ErrorKind::other, "Invalid URL (no host): " + redact_url(url));
    ep.port = u.has_port() && !u.port().empty() ? std::string(u.port()) : (ep.secure ? "443" : "80");
    // Appended in steps: g++ 12 warns falsely (-Wstringop-overflow) on the string operators here.
    ep.target = u.encoded_path();
    if (ep.target.empty()) ep.target.push_back('/');
    if (u.has_query()) {
        ep.target.push_back('?');
        ep.target.append(u.encoded_query());
    }
    return ep;
}

}  // namespace ns::net
