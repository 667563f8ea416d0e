#pragma once
// Hosts of URLs as the WHATWG URL Standard parses them: IPv6 in brackets,
// IPv4 in any of its dotted forms, domains through IDNA (UTS #46), and the
// opaque hosts of non-special schemes.

#include <string>

#include "common/result.h"

namespace url_host {

// The host serialised: "[v6::address]", "a.b.c.d", the lower-case ASCII
// domain, or the opaque host percent-encoded. The error says why it is not a
// host: "invalid URL: <reason>".
Result<std::string> parse(const std::u32string& input, bool opaque);

}  // namespace url_host
