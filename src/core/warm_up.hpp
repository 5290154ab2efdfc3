#pragma once

// The start page waits 350 ms before it hands over to the login page. The
// connection the login page needs (name lookup, TCP, TLS) can be made in
// that time instead of after it: both shells ask their engine for it when
// they serve the start page, with the engine's own preconnect. The start
// page's document stays as it is; the request travels as a response header
// of the built-in content, which only the shell writes.
//
// What reaches the network: a name lookup of the service host and one
// connection to its origin with the TLS handshake, no HTTP request. Nothing
// else, and nothing at all while the system reports no network.

#include <string>
#include <string_view>

namespace mirtelo {

inline constexpr std::string_view WARM_UP_HEADER_NAME = "Link";

// "<https://HOST>; rel=preconnect": the login page's origin, in the form
// of the HTTP Link header.
std::string warm_up_header_value(std::string_view service_host);

// Whether a built-in response of this type is the document that hands over
// to the login page: only the start page is HTML.
bool warms_up_connection(std::string_view mime_type);

}
