#include "url.hpp"

namespace mirtelo {

namespace {

constexpr bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
constexpr bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
constexpr bool is_scheme_byte(char c) { return is_ascii_alpha(c) || is_ascii_digit(c) || c == '+' || c == '-' || c == '.'; }

// A serializer percent-encodes these inside user info and refuses them in a
// host, so the first of them ends the authority.
constexpr bool ends_authority(char c) { return c == '/' || c == '?' || c == '#'; }

}

std::optional<PageUrl> read_page_url(std::string_view url) noexcept
{
    if (url.empty() || !is_ascii_alpha(url.front()))
        return std::nullopt;
    std::size_t colon = 1;
    while (colon < url.size() && is_scheme_byte(url[colon]))
        ++colon;
    if (colon == url.size() || url[colon] != ':')
        return std::nullopt;

    PageUrl page;
    page.scheme = url.substr(0, colon);

    // A serialized URL has an authority exactly when "//" follows the
    // scheme: a path without a host that would start with "//" is written
    // with a "/." in front, and an opaque path never starts with "/".
    auto rest = url.substr(colon + 1);
    if (rest.size() < 2 || rest[0] != '/' || rest[1] != '/')
        return page;
    rest.remove_prefix(2);

    std::size_t end = 0;
    std::size_t at = std::string_view::npos;
    while (end < rest.size() && !ends_authority(rest[end])) {
        if (rest[end] == '@')
            at = end;
        ++end;
    }
    auto host_and_port = rest.substr(0, end);

    if (at != std::string_view::npos) {
        page.has_credentials = true;
        auto user_info = host_and_port.substr(0, at);
        std::size_t separator = 0;
        while (separator < user_info.size() && user_info[separator] != ':')
            ++separator;
        page.username = user_info.substr(0, separator);
        if (separator < user_info.size())
            page.password = user_info.substr(separator + 1);
        host_and_port.remove_prefix(at + 1);
    }

    // An IPv6 address keeps its brackets, and its colons are not a port.
    std::size_t host_end = 0;
    if (!host_and_port.empty() && host_and_port.front() == '[') {
        while (host_end < host_and_port.size() && host_and_port[host_end] != ']')
            ++host_end;
        if (host_end < host_and_port.size())
            ++host_end;
    } else {
        while (host_end < host_and_port.size() && host_and_port[host_end] != ':')
            ++host_end;
    }
    page.host = host_and_port.substr(0, host_end);
    return page;
}

}
