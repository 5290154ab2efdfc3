/*
 * Composes the preconnect header value and tells which responses carry it.
 */
#include "warm_up.hpp"

namespace mirtelo {

std::string warm_up_header_value(std::string_view service_host)
{
    std::string value = "<https://";
    value += service_host;
    value += ">; rel=preconnect";
    return value;
}

// A prefix match, so "text/html; charset=utf-8" counts too.
bool warms_up_connection(std::string_view mime_type) { return mime_type.starts_with("text/html"); }

}
