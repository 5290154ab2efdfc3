// Feeds arbitrary text to the URL reader and the page-load guard's decision
// and traps when a property the guard's safety rests on does not hold.

#include "config.hpp"
#include "guard.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

using namespace mirtelo;

namespace {

void require(bool holds)
{
    if (!holds)
        __builtin_trap();
}

bool lies_within(std::string_view part, std::string_view whole)
{
    if (part.empty())
        return true;
    auto const begin = reinterpret_cast<std::uintptr_t>(whole.data());
    auto const first = reinterpret_cast<std::uintptr_t>(part.data());
    return first >= begin && first + part.size() <= begin + whole.size();
}

bool is_scheme_only(std::size_t entry)
{
    return allowed_origins()[entry].match == OriginMatch::SchemeOnly;
}

std::string ascii_upper(std::string_view text)
{
    std::string upper(text);
    for (auto& c : upper)
        c = c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
    return upper;
}

}

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    std::string_view const input(reinterpret_cast<char const*>(data), size);

    auto page = read_page_url(input);
    bool const allowed = is_allowed_page_url(input);
    if (!page) {
        require(!allowed);
    } else {
        require(!page->scheme.empty() && page->scheme.data() == input.data());
        for (auto part : { page->scheme, page->username, page->password, page->host })
            require(lies_within(part, input));
        if (!page->username.empty() || !page->password.empty())
            require(page->has_credentials);

        auto entry = admitting_origin(*page);
        require(entry.has_value() == allowed);
        // Credentials are refused by every entry but the one that looks at
        // the scheme alone.
        if (page->has_credentials && entry)
            require(is_scheme_only(*entry));
    }

    // Only ASCII letters of scheme and host are folded, and nothing else in
    // the URL counts, so upper-casing every ASCII letter changes nothing.
    require(is_allowed_page_url(ascii_upper(input)) == allowed);

    // Whatever follows the login entry URL is path or query: it stays
    // admitted, so a redirect can never lead to another redirect.
    auto const& login = service_identity().login_entry_url;
    require(is_allowed_page_url(login));
    require(is_allowed_page_url(login + std::string(input)));

    // The input as user info in front of the service host: whatever it
    // holds, the page carries credentials (or names another host) and is
    // sent away.
    if (input.find_first_of("/?#") == std::string_view::npos) {
        auto const disguised = "https://" + std::string(input) + "@" + service_identity().host + "/";
        require(!is_allowed_page_url(disguised));
    }
    return 0;
}
