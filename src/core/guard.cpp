#include "guard.hpp"

#include "build_settings.hpp"
#include "config.hpp"

#include <array>
#include <string>

namespace mirtelo {

namespace {

// Joins constant texts at compile time, so that the list below is constant
// data even though two of its hosts derive from the configured service host
// and the shell's protocol labels.
template<std::string_view const&... Parts>
struct Joined {
    static constexpr auto storage = [] {
        std::array<char, (Parts.size() + ... + 0)> bytes {};
        std::size_t at = 0;
        ((Parts.copy(bytes.data() + at, Parts.size()), at += Parts.size()), ...);
        return bytes;
    }();
    static constexpr std::string_view value { storage.data(), storage.size() };
};

constexpr std::string_view WWW_PREFIX = "www.";
constexpr std::string_view LOCALHOST_SUFFIX = ".localhost";

constexpr std::string_view SERVICE_HOST = build::SERVICE_HOST;
constexpr std::string_view WWW_SERVICE_HOST = Joined<WWW_PREFIX, build::SERVICE_HOST>::value;
constexpr std::string_view BUILT_IN_CONTENT_HOST = Joined<BUILT_IN_CONTENT_PROTOCOL, LOCALHOST_SUFFIX>::value;
constexpr std::string_view FILE_ASSET_HOST = Joined<FILE_ASSET_PROTOCOL, LOCALHOST_SUFFIX>::value;

constexpr std::array<AllowedOrigin, 11> ALLOWED_ORIGINS { {
    { "https", SERVICE_HOST },
    { "https", WWW_SERVICE_HOST },
    { "http", "localhost" },
    { "https", "localhost" },
    { "http", "127.0.0.1" },
    { "https", "127.0.0.1" },
    { "http", BUILT_IN_CONTENT_HOST },
    { "https", BUILT_IN_CONTENT_HOST },
    { "http", FILE_ASSET_HOST },
    { "https", FILE_ASSET_HOST },
    { BUILT_IN_CONTENT_PROTOCOL, {}, OriginMatch::SchemeOnly },
} };

constexpr bool is_lower_ascii_text(std::string_view text)
{
    for (char c : text) {
        if ((c >= 'A' && c <= 'Z') || static_cast<unsigned char>(c) >= 0x80)
            return false;
    }
    return true;
}

// The comparison below lower-cases only the URL's side.
static_assert([] {
    for (auto const& origin : ALLOWED_ORIGINS) {
        if (!is_lower_ascii_text(origin.scheme) || !is_lower_ascii_text(origin.host))
            return false;
    }
    return true;
}());

constexpr char to_ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// A Unicode-aware fold would let look-alikes such as the long s (U+017F)
// match an "s"; the engine has already mapped real host names to ASCII, so
// only ASCII letters are folded.
constexpr bool equals_after_ascii_lower(std::string_view text, std::string_view lower)
{
    if (text.size() != lower.size())
        return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (to_ascii_lower(text[i]) != lower[i])
            return false;
    }
    return true;
}

constexpr bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// RFC 3986's unreserved and reserved characters, and "%" with two hex
// digits: nothing else is ever part of an address as an engine serializes
// it.
constexpr bool is_url_text(std::string_view text)
{
    constexpr std::string_view PUNCTUATION = "-._~:/?#[]@!$&'()*+,;=";
    for (std::size_t i = 0; i < text.size(); ++i) {
        char const c = text[i];
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')
            || PUNCTUATION.find(c) != std::string_view::npos)
            continue;
        if (c == '%' && i + 2 < text.size() && is_hex_digit(text[i + 1]) && is_hex_digit(text[i + 2])) {
            i += 2;
            continue;
        }
        return false;
    }
    return true;
}

static_assert(is_url_text("https://example.org/a%20b?q=1&r=(x)#top") && !is_url_text("https://example.org/\"a")
    && !is_url_text("https://example.org/%2") && !is_url_text("a b"));

constexpr std::string_view REDIRECT_SCRIPT_HEAD = "window.location.replace('";
constexpr std::string_view REDIRECT_SCRIPT_TAIL = "')";

}

std::span<AllowedOrigin const> allowed_origins() noexcept
{
    return ALLOWED_ORIGINS;
}

std::optional<std::size_t> admitting_origin(PageUrl const& page) noexcept
{
    for (std::size_t i = 0; i < ALLOWED_ORIGINS.size(); ++i) {
        auto const& origin = ALLOWED_ORIGINS[i];
        if (!equals_after_ascii_lower(page.scheme, origin.scheme))
            continue;
        if (origin.match == OriginMatch::SchemeOnly)
            return i;
        if (!page.has_credentials && equals_after_ascii_lower(page.host, origin.host))
            return i;
    }
    return std::nullopt;
}

bool is_allowed_page_url(std::string_view url) noexcept
{
    auto page = read_page_url(url);
    return page && admitting_origin(*page).has_value();
}

bool may_open_in_browser(std::string_view url) noexcept
{
    if (!is_url_text(url))
        return false;
    auto page = read_page_url(url);
    if (!page)
        return false;
    // An address to write to goes to the desktop's mail program, as a
    // browser hands it; it opens no page anywhere.
    if (equals_after_ascii_lower(page->scheme, "mailto"))
        return url.size() > std::string_view("mailto:").size();
    if (page->host.empty() || admitting_origin(*page))
        return false;
    return equals_after_ascii_lower(page->scheme, "http") || equals_after_ascii_lower(page->scheme, "https");
}

std::string_view redirect_script()
{
    // The login entry URL holds no quote or backslash (the service host is a
    // checked host name), so it goes into the literal as it is.
    static std::string const script = [] {
        std::string text(REDIRECT_SCRIPT_HEAD);
        text += service_identity().login_entry_url;
        text += REDIRECT_SCRIPT_TAIL;
        return text;
    }();
    return script;
}

UserNavigation answer_user_navigation(UserAction action, std::string_view url) noexcept
{
    if (action == UserAction::Drop)
        return UserNavigation::Stay;
    if (may_open_in_browser(url))
        return UserNavigation::OpenInBrowser;
    return is_allowed_page_url(url) ? UserNavigation::Load : UserNavigation::Stay;
}

UserAction user_action_of_navigation(std::string_view url) noexcept
{
    auto page = read_page_url(url);
    return page && equals_after_ascii_lower(page->scheme, "file") ? UserAction::Drop : UserAction::FollowLink;
}

}
