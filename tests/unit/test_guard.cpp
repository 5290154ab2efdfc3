#include "config.hpp"
#include "guard.hpp"

#include <gtest/gtest.h>

#include <string>

using namespace mirtelo;

namespace {

// The service host is a build setting; the table writes it as "{s}", and
// "{S}" for its upper-case form.
std::string with_service_host(std::string url)
{
    auto const& host = service_identity().host;
    std::string upper = host;
    for (auto& c : upper)
        c = c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
    for (auto [mark, value] : { std::pair { "{s}", host }, std::pair { "{S}", upper } }) {
        for (auto at = url.find(mark); at != std::string::npos; at = url.find(mark, at + value.size()))
            url.replace(at, 3, value);
    }
    return url;
}

constexpr int SENT_AWAY = 0;

struct GuardCase {
    char const* url;       // as the engine reports it
    int entry;             // 1-based number of the admitting entry, or SENT_AWAY
    char const* typed = ""; // what was typed or linked, when the engine rewrote it
};

std::ostream& operator<<(std::ostream& out, GuardCase const& c)
{
    return out << c.url << (*c.typed ? " (typed " : "") << c.typed << (*c.typed ? ")" : "");
}

class PageLoadGuardDecision : public testing::TestWithParam<GuardCase> { };

TEST_P(PageLoadGuardDecision, AdmitsOnlyTheListedOrigins)
{
    auto const& c = GetParam();
    auto const url = with_service_host(c.url);
    SCOPED_TRACE(testing::PrintToString(c));

    EXPECT_EQ(is_allowed_page_url(url), c.entry != SENT_AWAY);
    auto page = read_page_url(url);
    auto entry = page ? admitting_origin(*page) : std::nullopt;
    EXPECT_EQ(entry ? static_cast<int>(*entry) + 1 : SENT_AWAY, c.entry);
}

INSTANTIATE_TEST_SUITE_P(Table, PageLoadGuardDecision, testing::Values(
    // The start page, in each form a shell serves it.
    GuardCase { "app://localhost/", 11 },
    GuardCase { "http://app.localhost/", 7 },
    GuardCase { "https://app.localhost/", 8 },
    // The service, and the login entry URL a redirect leads to.
    GuardCase { "https://{s}/login?desktop=1", 1 },
    GuardCase { "https://{s}/", 1 },
    GuardCase { "https://www.{s}/settings", 2 },
    // Any port, path, query or fragment; an "@" outside the authority.
    GuardCase { "https://{s}:8443/", 1 },
    GuardCase { "http://localhost:8080/dev/index.html", 3 },
    GuardCase { "https://127.0.0.1:8443/a/b?c#d", 6 },
    GuardCase { "https://{s}/?next=https://evil.example/", 1 },
    GuardCase { "https://{s}/#@evil.example", 1 },
    GuardCase { "https://{s}/evil.example@x/", 1 },
    // The remaining entries, each reached on its own.
    GuardCase { "https://localhost/", 4 },
    GuardCase { "http://127.0.0.1/", 5 },
    GuardCase { "http://appfile.localhost/", 9 },
    GuardCase { "https://appfile.localhost/c/x.png", 10 },
    // Upper case, which an engine lower-cases but the decision must not need.
    GuardCase { "http://LOCALHOST:3000/x", 3 },
    GuardCase { "HTTPS://WWW.{S}/", 2 },
    GuardCase { "HtTp://App.LocalHost/", 7 },
    GuardCase { "APP://localhost/", 11 },
    // Spellings the engine rewrites into an admitted origin.
    GuardCase { "http://127.0.0.1/", 5, "http://0x7f.1/" },
    GuardCase { "http://127.0.0.1/", 5, "http://2130706433/" },
    GuardCase { "http://127.0.0.1/", 5, "http://0177.0.0.1/" },
    GuardCase { "http://127.0.0.1/", 5, "http://%31%32%37.0.0.1/" },
    GuardCase { "http://localhost/", 3, "http://loc%61lhost/" },
    GuardCase { "https://{s}/", 1, "https://{s}:443/" },
    // Entry 11 looks at the scheme only.
    GuardCase { "app://user:pw@evil.example/", 11 },
    GuardCase { "app:opaque", 11 },

    // User info before an admitted host, or an admitted host as user info.
    GuardCase { "https://user:pw@{s}/", SENT_AWAY },
    GuardCase { "https://user@{s}/", SENT_AWAY },
    GuardCase { "https://:pw@{s}/", SENT_AWAY },
    GuardCase { "https://{s}@evil.example/", SENT_AWAY },
    GuardCase { "https://{s}:443@evil.example/", SENT_AWAY },
    GuardCase { "http://user@localhost/", SENT_AWAY },
    GuardCase { "https://a%40b:c%3Ad@127.0.0.1/", SENT_AWAY },
    GuardCase { "http://u@app.localhost/", SENT_AWAY },
    GuardCase { "https://@{s}/", SENT_AWAY }, // no engine writes it; refused anyway
    // Look-alike prefixes and suffixes, other sub-domains, a trailing dot.
    GuardCase { "https://{s}.evil.example/", SENT_AWAY },
    GuardCase { "https://{s}.evil.example/", SENT_AWAY, "https://{s}%2Eevil.example/" },
    GuardCase { "https://evil{s}/", SENT_AWAY },
    GuardCase { "https://evil-{s}/", SENT_AWAY },
    GuardCase { "https://api.{s}/", SENT_AWAY },
    GuardCase { "https://www.www.{s}/", SENT_AWAY },
    GuardCase { "https://ww.{s}/", SENT_AWAY },
    GuardCase { "https://{s}./", SENT_AWAY },
    GuardCase { "https://www.{s}./", SENT_AWAY },
    GuardCase { "http://localhost./", SENT_AWAY },
    GuardCase { "http://localhostx/", SENT_AWAY },
    GuardCase { "http://xlocalhost/", SENT_AWAY },
    GuardCase { "http://localhost.evil.example/", SENT_AWAY },
    GuardCase { "http://evil.localhost/", SENT_AWAY },
    GuardCase { "http://127.0.0.1.evil.example/", SENT_AWAY },
    GuardCase { "http://xn--lcalhost-nbh/", SENT_AWAY, "http://l\xD0\xBE" "calhost/ (Cyrillic o)" },
    // Raw bytes no engine reports: the long s folds to "s" only under
    // Unicode case mapping, which the decision must not apply.
    GuardCase { "http://loc\xC5\xBF" "calhost/", SENT_AWAY },
    // The service without TLS, other schemes on admitted hosts.
    GuardCase { "http://{s}/", SENT_AWAY },
    GuardCase { "wss://{s}/", SENT_AWAY },
    GuardCase { "ftp://localhost/", SENT_AWAY },
    GuardCase { "sc://localhost/", SENT_AWAY },
    GuardCase { "appfile://localhost/", SENT_AWAY },
    GuardCase { "apps://localhost/", SENT_AWAY },
    GuardCase { "ap://localhost/", SENT_AWAY },
    // Loopback by other addresses.
    GuardCase { "http://127.0.0.2:8080/", SENT_AWAY },
    GuardCase { "http://127.0.0.2/", SENT_AWAY, "http://127.2/" },
    GuardCase { "http://0.0.0.0/", SENT_AWAY },
    GuardCase { "http://[::1]/", SENT_AWAY },
    GuardCase { "http://[::1]:8080/", SENT_AWAY },
    GuardCase { "http://[::ffff:7f00:1]/", SENT_AWAY, "http://[::ffff:127.0.0.1]/" },
    // Pages with no host, or a host under a scheme no entry names.
    GuardCase { "about:blank", SENT_AWAY },
    GuardCase { "about:srcdoc", SENT_AWAY },
    GuardCase { "data:text/html,<p>x</p>", SENT_AWAY },
    GuardCase { "blob:https://{s}/6f8a1b2c", SENT_AWAY },
    GuardCase { "blob:app://localhost/6f8a1b2c", SENT_AWAY },
    GuardCase { "file:///etc/passwd", SENT_AWAY },
    GuardCase { "file:///etc/passwd", SENT_AWAY, "file://localhost/etc/passwd" },
    GuardCase { "file://server/share/x.html", SENT_AWAY },
    GuardCase { "javascript:alert(1)", SENT_AWAY },
    GuardCase { "javascript://localhost/%0Aalert(1)", SENT_AWAY },
    GuardCase { "view-source:https://{s}/", SENT_AWAY },
    GuardCase { "mailto:someone@{s}", SENT_AWAY },
    // Text that is no URL at all.
    GuardCase { "", SENT_AWAY },
    GuardCase { "://localhost/", SENT_AWAY },
    GuardCase { "localhost", SENT_AWAY }));

TEST(PageLoadGuard, ListsElevenOriginsInTheTableOrder)
{
    auto const& host = service_identity().host;
    std::string const www = "www." + host;
    struct {
        std::string_view scheme;
        std::string_view host;
        OriginMatch match;
    } const expected[] = {
        { "https", host, OriginMatch::SchemeAndHost },
        { "https", www, OriginMatch::SchemeAndHost },
        { "http", "localhost", OriginMatch::SchemeAndHost },
        { "https", "localhost", OriginMatch::SchemeAndHost },
        { "http", "127.0.0.1", OriginMatch::SchemeAndHost },
        { "https", "127.0.0.1", OriginMatch::SchemeAndHost },
        { "http", "app.localhost", OriginMatch::SchemeAndHost },
        { "https", "app.localhost", OriginMatch::SchemeAndHost },
        { "http", "appfile.localhost", OriginMatch::SchemeAndHost },
        { "https", "appfile.localhost", OriginMatch::SchemeAndHost },
        { "app", "", OriginMatch::SchemeOnly },
    };
    auto const origins = allowed_origins();
    ASSERT_EQ(origins.size(), std::size(expected));
    for (std::size_t i = 0; i < origins.size(); ++i) {
        SCOPED_TRACE(i + 1);
        EXPECT_EQ(origins[i].scheme, expected[i].scheme);
        EXPECT_EQ(origins[i].host, expected[i].host);
        EXPECT_EQ(origins[i].match, expected[i].match);
    }
}

TEST(PageLoadGuard, RedirectScriptSendsToTheLoginEntryUrlWhichIsAdmitted)
{
    EXPECT_EQ(redirect_script(), std::string("window.location.replace('") + MIRTELO_BUILD_LOGIN_ENTRY_URL + "')");
    EXPECT_EQ(redirect_script().data(), redirect_script().data());

    auto login = read_page_url(service_identity().login_entry_url);
    ASSERT_TRUE(login.has_value());
    EXPECT_EQ(admitting_origin(*login), 0u);
}

}

namespace {

struct BrowserCase {
    char const* url;
    bool handed_out;
};

class OpenInBrowser : public testing::TestWithParam<BrowserCase> { };

TEST_P(OpenInBrowser, OnlyHttpAddressesThatTheWindowRefuses)
{
    auto const& c = GetParam();
    EXPECT_EQ(may_open_in_browser(with_service_host(c.url)), c.handed_out) << c.url;
}

INSTANTIATE_TEST_SUITE_P(Table, OpenInBrowser, testing::Values(
    BrowserCase { "https://example.org/page", true },
    BrowserCase { "http://example.org:8080/", true },
    BrowserCase { "HTTPS://EXAMPLE.ORG/", true },
    // The window's own origins stay in the window.
    BrowserCase { "https://{s}/help", false },
    BrowserCase { "http://localhost:3000/", false },
    BrowserCase { "http://app.localhost/", false },
    // Any other scheme is never handed out, whatever its host.
    BrowserCase { "file:///etc/passwd", false },
    BrowserCase { "javascript:alert(1)", false },
    BrowserCase { "data:text/html,hi", false },
    BrowserCase { "ftp://example.org/", false },
    BrowserCase { "steam://run/1", false },
    BrowserCase { "tel:+5511999999999", false },
    BrowserCase { "ms-settings:privacy", false },
    // An address to write to goes to the mail program; it opens no page.
    BrowserCase { "mailto:someone@example.org", true },
    BrowserCase { "MAILTO:someone@example.org?subject=Ol%C3%A1", true },
    BrowserCase { "mailto:", false },
    BrowserCase { "mailto:a b@example.org", false },
    BrowserCase { "mailto:x@example.org\"--new", false },
    BrowserCase { "not a url", false },
    BrowserCase { "https:", false }));

// Only the URL character set reaches the desktop (on Windows, ShellExecuteW
// and the browser's command line): the engines serialize their addresses
// that way, so anything else was made to be split or read differently.
INSTANTIATE_TEST_SUITE_P(CharacterSet, OpenInBrowser, testing::Values(
    BrowserCase { "https://example.org/a%20b?q=%22x%22&r=(1)*2;c=3,4!$'+@x#top~_-.", true },
    BrowserCase { "https://[2001:db8::1]/", true },
    BrowserCase { "https://example.org/\"--new-window", false },
    BrowserCase { "https://example.org/a\" \"b", false },
    BrowserCase { "https://example.org/a b", false },
    BrowserCase { "https://example.org/a\tb", false },
    BrowserCase { "https://example.org/a\nb", false },
    BrowserCase { "https://example.org/a\rb", false },
    BrowserCase { "https://example.org/\x7f", false },
    BrowserCase { "https://example.org/caf\xC3\xA9", false },
    BrowserCase { "https://example.org/a<b>", false },
    BrowserCase { "https://example.org/a\\b", false },
    BrowserCase { "https://example.org/a^b", false },
    BrowserCase { "https://example.org/a`b", false },
    BrowserCase { "https://example.org/a{b}", false },
    BrowserCase { "https://example.org/a|b", false },
    BrowserCase { "https://example.org/100%", false },
    BrowserCase { "https://example.org/%zz", false },
    BrowserCase { "https://example.org/%4", false },
    BrowserCase { " https://example.org/", false },
    BrowserCase { "https://example.org/\t", false }));

struct UserNavigationCase {
    UserAction action;
    char const* url;
    UserNavigation answer;
};

class UserNavigations : public testing::TestWithParam<UserNavigationCase> { };

TEST_P(UserNavigations, NoUserActionLosesThePage)
{
    auto const& c = GetParam();
    EXPECT_EQ(answer_user_navigation(c.action, with_service_host(c.url)), c.answer) << c.url;
}

constexpr auto FOLLOW = UserAction::FollowLink;
constexpr auto DROP = UserAction::Drop;

INSTANTIATE_TEST_SUITE_P(Table, UserNavigations, testing::Values(
    // A link the desktop takes leaves the window where it is.
    UserNavigationCase { FOLLOW, "https://example.org/page", UserNavigation::OpenInBrowser },
    UserNavigationCase { FOLLOW, "mailto:someone@example.org", UserNavigation::OpenInBrowser },
    // The service's own links, and the machine's, open in the window.
    UserNavigationCase { FOLLOW, "https://{s}/caixa", UserNavigation::Load },
    UserNavigationCase { FOLLOW, "https://www.{s}/", UserNavigation::Load },
    UserNavigationCase { FOLLOW, "http://127.0.0.1:8080/x", UserNavigation::Load },
    UserNavigationCase { FOLLOW, "app://localhost/", UserNavigation::Load },
    // Neither the browser's nor the window's: the guard would only put
    // the login page in place of the page the user was on.
    UserNavigationCase { FOLLOW, "file:///home/user/notes.txt", UserNavigation::Stay },
    UserNavigationCase { FOLLOW, "about:blank", UserNavigation::Stay },
    UserNavigationCase { FOLLOW, "data:text/html,hi", UserNavigation::Stay },
    UserNavigationCase { FOLLOW, "steam://run/1", UserNavigation::Stay },
    UserNavigationCase { FOLLOW, "https://example.org/a b", UserNavigation::Stay },
    UserNavigationCase { FOLLOW, "http://{s}/", UserNavigation::OpenInBrowser },
    UserNavigationCase { FOLLOW, "", UserNavigation::Stay },
    // A drop never navigates, whatever was dropped.
    UserNavigationCase { DROP, "file:///home/user/photo.png", UserNavigation::Stay },
    UserNavigationCase { DROP, "https://example.org/page", UserNavigation::Stay },
    UserNavigationCase { DROP, "https://{s}/caixa", UserNavigation::Stay },
    UserNavigationCase { DROP, "mailto:someone@example.org", UserNavigation::Stay }));

struct UserActionCase {
    char const* url;
    UserAction action;
};

class UserActions : public testing::TestWithParam<UserActionCase> { };

TEST_P(UserActions, AUsersNavigationToAFileIsADrop)
{
    EXPECT_EQ(user_action_of_navigation(with_service_host(GetParam().url)), GetParam().action) << GetParam().url;
}

INSTANTIATE_TEST_SUITE_P(Table, UserActions, testing::Values(
    UserActionCase { "file:///C:/Users/ana/Documents/relat%C3%B3rio.pdf", DROP },
    UserActionCase { "FILE:///home/user/photo.png", DROP },
    UserActionCase { "file://server/share/notes.txt", DROP },
    UserActionCase { "https://{s}/caixa", FOLLOW },
    UserActionCase { "https://example.org/file:///x", FOLLOW },
    UserActionCase { "filesystem:https://example.org/temporary/a", FOLLOW },
    UserActionCase { "mailto:someone@example.org", FOLLOW },
    UserActionCase { "", FOLLOW }));

}
