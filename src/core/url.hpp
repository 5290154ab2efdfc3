#pragma once

// Reading the parts of a page URL that the page-load guard judges. The web
// engine has already parsed and serialized the URL, so this reader does not
// parse: it only finds where the scheme, the user info and the host sit in
// the serialized text. It never allocates and never reads past its input.

#include <optional>
#include <string_view>

namespace mirtelo {

// Views into the text handed to read_page_url(); they live as long as it.
struct PageUrl {
    std::string_view scheme;   // without the ":"
    std::string_view username; // still percent-encoded, as serialized
    std::string_view password; // still percent-encoded, as serialized
    std::string_view host;     // empty when the URL has none; IPv6 in brackets
    // True when the authority holds user info. Also true for an "@" with
    // nothing before it, which no engine writes: the guard refuses
    // credentials, so an unexpected form must fall on the refusing side.
    bool has_credentials { false };
};

// Nothing when the text does not start with a scheme (an ASCII letter, then
// letters, digits, "+", "-" or ".", then ":").
std::optional<PageUrl> read_page_url(std::string_view url) noexcept;

}
