#pragma once
// Hosts of URLs as the WHATWG URL Standard parses them: IPv6 in brackets,
// IPv4 in any of its dotted forms, domains through IDNA (UTS #46), and the
// opaque hosts of non-special schemes.

#include <string>
#include <string_view>

#include "common/result.h"

namespace url_host {

// The host serialised: "[v6::address]", "a.b.c.d", the lower-case ASCII
// domain, or the opaque host percent-encoded. The error says why it is not a
// host: "invalid URL: <reason>".
Result<std::string> parse(const std::u32string& input, bool opaque);

// Whether a serialised host names this machine or a private network by its
// text: "localhost" and its subdomains, and IPv4 or IPv6 addresses that are
// loopback, unspecified, private, shared (100.64/10), link-local or unique
// local, IPv4 ones mapped into IPv6 included. A domain is not resolved.
bool names_local_network(std::string_view host);

}  // namespace url_host
