// The origin guard in the real window, as the client ships it: the page-load
// hook and the navigation filter that the application main sets on the
// builder, the real WebKitGTK view, and pages from a real server on two
// loopback addresses, 127.0.0.1 (admitted) and 127.0.0.2 (routed to this
// machine too, but on no allowed origin). The login page itself cannot be
// reached from here: its load fails and the shell's error page stands in for
// it under the login entry URL, which is all these tests need of it.

#include "loopback_server.hpp"
#include "window_harness.hpp"

#include "back_off.hpp"
#include "config.hpp"
#include "lib.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

namespace mirtelo::test {
namespace {

using namespace std::chrono_literals;
using shell::PageLoadEvent;

constexpr char const* START_ADDRESS = "app://localhost/";

std::string const& login_url() { return service_identity().login_entry_url; }

// A redirect script that the guard gave, and the notification it answered.
struct GivenScript {
    PageLoadEvent event;
    std::string url;
    std::string script;
};

// Stands in for the view while the guard runs: passes every call on and
// notes each script on the way.
class ScriptWitness final : public shell::WebView {
public:
    ScriptWitness(shell::WebView& view, shell::PageLoadPayload const& payload, std::vector<GivenScript>& given)
        : m_view(view)
        , m_payload(payload)
        , m_given(given)
    {
    }

    std::string_view label() const override { return m_view.label(); }
    std::string_view window_label() const override { return m_view.window_label(); }
    void evaluate_script(std::string_view script) override
    {
        m_given.push_back({ m_payload.event, m_payload.url, std::string(script) });
        m_view.evaluate_script(script);
    }

private:
    shell::WebView& m_view;
    shell::PageLoadPayload const& m_payload;
    std::vector<GivenScript>& m_given;
};

std::string describe(std::vector<std::string> const& items)
{
    std::ostringstream text;
    for (auto const& item : items)
        text << "\n  " << item;
    return text.str();
}

class OriginGuardWindow : public ::testing::Test {
protected:
    void SetUp() override
    {
        auto const refused = [&](char const* path) { return m_server.url(REFUSED_LOOPBACK, path); };
        // Each refused page asks for a beacon first thing, so the server can
        // tell whether any of it was ever read in the window.
        m_server.answer("/service", html_page("<!doctype html><title>service</title><p>on the service</p>"));
        m_server.answer("/elsewhere", html_page(R"(<!doctype html><img src="/beacon/elsewhere"><p>another site</p>)"));
        m_server.answer("/endless", endless_page(R"(<!doctype html><img src="/beacon/endless"><p>)" + std::string(8192, ' ')));
        m_server.answer("/busy", html_page(R"(<!doctype html><img src="/beacon/busy"><script>for (;;) {}</script>)"));
        // Finishes loading, so the page-load hook hears of it, and then
        // keeps the thread that the redirect script would need.
        m_server.answer("/busy-once-loaded", html_page(R"(<!doctype html><img src="/beacon/busy-once-loaded">
            <script>addEventListener("load", () => setTimeout(() => { for (;;) {} }));</script>)"));
        m_server.answer("/to/elsewhere", redirect_to(refused("/elsewhere")));
        m_server.answer("/to/endless", redirect_to(refused("/endless")));
        m_server.answer("/to/busy", redirect_to(refused("/busy")));
        m_server.answer("/to/busy-once-loaded", redirect_to(refused("/busy-once-loaded")));
        m_server.answer("/links", html_page(R"(<!doctype html><title>links</title>
            <a id="away" target="_blank" href=")" + refused("/elsewhere") + R"(">away</a>
            <a id="home" target="_blank" href="/service">home</a>)"));

        auto guard = make_page_load_guard();
        auto witnessed = std::make_shared<shell::PageLoadHook const>(
            [guard, given = m_given](shell::WebView& view, shell::PageLoadPayload const& payload) {
                ScriptWitness witness(view, payload, *given);
                (*guard)(witness, payload);
            });
        m_harness = WindowHarness::start(witnessed, make_navigation_guard());
    }

    std::string admitted(char const* path) const { return m_server.url(ADMITTED_LOOPBACK, path); }
    std::string refused(char const* path) const { return m_server.url(REFUSED_LOOPBACK, path); }

    std::string view_uri() const
    {
        auto const* uri = webkit_web_view_get_uri(m_harness->view());
        return uri ? uri : "";
    }

    // The session history up to the current entry, oldest first. These
    // tests never go back, so nothing lies ahead of it.
    std::vector<std::string> history() const
    {
        auto* list = webkit_web_view_get_back_forward_list(m_harness->view());
        std::vector<std::string> urls;
        // The back list starts with the entry just before the current one.
        GList* back = webkit_back_forward_list_get_back_list(list);
        for (GList* item = g_list_last(back); item; item = item->prev)
            urls.emplace_back(webkit_back_forward_list_item_get_uri(WEBKIT_BACK_FORWARD_LIST_ITEM(item->data)));
        g_list_free(back);
        if (auto* current = webkit_back_forward_list_get_current_item(list))
            urls.emplace_back(webkit_back_forward_list_item_get_uri(current));
        return urls;
    }

    // Loads an admitted page as the user would have reached it, and waits
    // until it is shown.
    void open_admitted(char const* path)
    {
        auto const url = admitted(path);
        auto const from = m_harness->loads().size();
        webkit_web_view_load_uri(m_harness->view(), url.c_str());
        ASSERT_TRUE(m_harness->wait_for_load(PageLoadEvent::Finished, url, 20s, from)) << url;
        ASSERT_TRUE(run_until([&] { return !webkit_web_view_is_loading(m_harness->view()); }, 5s));
    }

    // Runs script in the page that the view shows, as that page's own.
    void run_in_page(std::string const& script)
    {
        ASSERT_TRUE(m_harness->call(script + "; return null;")) << script;
    }

    // The view has come to rest on the login entry URL, and the page there
    // answers a script: the window is live, not held by a page it left. The
    // login page fails here and its error page tries again by itself, as
    // soon as its shortest wait allows: a page replaced under the question
    // is asked again once the view is at rest.
    bool settles_on_login(milliseconds timeout)
    {
        return run_until([&] {
            if (webkit_web_view_is_loading(m_harness->view()) || view_uri() != login_url())
                return false;
            // A page that holds its thread would never answer.
            auto state = m_harness->call("return document.readyState;", 2s);
            return state && *state == "complete";
        }, timeout);
    }

    // The windows that the window manager manages on this display.
    std::vector<std::string> managed_windows() const
    {
        auto listed = run_command({ "wmctrl", "-l" });
        std::vector<std::string> lines;
        std::istringstream text(listed.output);
        for (std::string line; std::getline(text, line);)
            if (!line.empty())
                lines.push_back(line);
        return lines;
    }

    // Requests that reached the refused address; a page there that the
    // window read would have asked for its beacon.
    std::vector<std::string> refused_requests() const
    {
        std::vector<std::string> seen;
        for (auto const& request : m_server.requests())
            if (request.starts_with(REFUSED_LOOPBACK))
                seen.push_back(request);
        return seen;
    }

    LoopbackServer m_server;
    std::shared_ptr<std::vector<GivenScript>> m_given = std::make_shared<std::vector<GivenScript>>();
    std::unique_ptr<WindowHarness> m_harness;
};

TEST_F(OriginGuardWindow, StartPageAndLoginEntryUrlAreAdmittedWithoutARedirect)
{
    auto const finished = m_harness->wait_for_load(PageLoadEvent::Finished, START_ADDRESS, 20s);
    ASSERT_TRUE(finished);
    // The start page moves on by its own timer, to a page the guard admits:
    // the failed load of the login page is shown under its URL and stays.
    ASSERT_TRUE(m_harness->wait_for_load(PageLoadEvent::Started, login_url(), 10s, *finished));
    ASSERT_TRUE(settles_on_login(10s));
    auto const settled = m_harness->loads().size();
    // Less than the error page's shortest first wait, after which it tries
    // the login page again by itself.
    run_for(retry_step(1).shortest - 500ms);

    for (auto const& given : *m_given)
        ADD_FAILURE() << "redirect script given at " << given.url;
    for (std::size_t i = settled; i < m_harness->loads().size(); ++i)
        ADD_FAILURE() << "load after the login page settled: " << m_harness->loads()[i].url;
    std::vector<std::string> urls;
    for (auto const& load : m_harness->loads())
        urls.push_back(load.url);
    EXPECT_TRUE(std::all_of(urls.begin(), urls.end(), [](auto const& url) { return url == START_ADDRESS || url == login_url(); }))
        << describe(urls);
    EXPECT_EQ(view_uri(), login_url());
}

struct DisallowedCase {
    char const* name;
    // How the page on the service sends the window to 127.0.0.2.
    char const* path;
    bool by_redirect;
};

TEST_F(OriginGuardWindow, PageOnADisallowedLoopbackOriginIsReplacedByTheLoginEntryUrl)
{
    DisallowedCase const cases[] = {
        { "a link to the other origin", "/elsewhere", false },
        { "a link to the service that redirects there", "/to/elsewhere", true },
    };
    for (auto const& test_case : cases) {
        SCOPED_TRACE(test_case.name);
        open_admitted("/service");
        auto const before = history();
        ASSERT_FALSE(before.empty());

        auto const target = test_case.by_redirect ? admitted(test_case.path) : refused(test_case.path);
        run_in_page("location.href = '" + target + "'");
        ASSERT_TRUE(settles_on_login(10s)) << "the view is on " << view_uri();

        // The login page stands where the refused page would have: going
        // back never returns to it. Behind a redirect the service page keeps
        // its entry and the login page gets the next. By a link the redirect
        // script given at the start of the load runs in the service page,
        // so the login load replaces that page's entry; here, where that
        // load fails, the entry keeps the service page's URL.
        auto const after = history();
        ASSERT_FALSE(after.empty());
        EXPECT_TRUE(std::equal(after.begin(), after.end() - 1, before.begin())) << describe(before) << describe(after);
        if (test_case.by_redirect) {
            EXPECT_EQ(after.size(), before.size() + 1) << describe(after);
            EXPECT_EQ(after.back(), login_url());
        } else {
            // Should the refused response come before the script has run,
            // the filter answers first and the login page gets a new entry.
            EXPECT_LE(after.size(), before.size() + 1) << describe(after);
        }
        for (auto const& url : after) {
            EXPECT_FALSE(url.starts_with(refused("/"))) << describe(after);
        }
        EXPECT_EQ(m_harness->call("return history.length;"), nlohmann::json(after.size()));
        EXPECT_FALSE(m_server.was_requested(REFUSED_LOOPBACK, "/beacon/elsewhere")) << describe(refused_requests());
    }
}

TEST_F(OriginGuardWindow, PageThatNoResponseAnnouncesIsStillSentAwayByTheRedirectScript)
{
    // about:blank reaches the main frame without a response to judge, so
    // the navigation filter never sees it; the page-load hook does.
    open_admitted("/service");
    run_in_page("location.href = 'about:blank'");
    ASSERT_TRUE(settles_on_login(10s)) << "the view is on " << view_uri();
    auto const about_blank = std::find_if(m_given->begin(), m_given->end(), [](auto const& given) { return given.url == "about:blank"; });
    ASSERT_NE(about_blank, m_given->end());
    EXPECT_EQ(about_blank->script, "window.location.replace('" + login_url() + "')");
}

struct HostileCase {
    char const* name;
    char const* path;
    bool by_redirect;
    char const* beacon;
};

TEST_F(OriginGuardWindow, HostilePageOnAnotherOriginNeverHoldsTheWindow)
{
    HostileCase const cases[] = {
        { "a page that never finishes loading, by a link", "/endless", false, "/beacon/endless" },
        { "a page that never finishes loading, behind a redirect", "/to/endless", true, "/beacon/endless" },
        { "a page that never yields its thread, by a link", "/busy", false, "/beacon/busy" },
        { "a page that never yields its thread, behind a redirect", "/to/busy", true, "/beacon/busy" },
        { "a page that loads, then never yields its thread, behind a redirect", "/to/busy-once-loaded", true,
            "/beacon/busy-once-loaded" },
    };
    for (auto const& test_case : cases) {
        SCOPED_TRACE(test_case.name);
        open_admitted("/service");
        auto const target = test_case.by_redirect ? admitted(test_case.path) : refused(test_case.path);
        run_in_page("location.href = '" + target + "'");

        EXPECT_TRUE(settles_on_login(10s)) << "the view is on " << view_uri();
        EXPECT_FALSE(m_server.was_requested(REFUSED_LOOPBACK, test_case.beacon)) << describe(refused_requests());
        for (auto const& url : history()) {
            EXPECT_FALSE(url.starts_with(refused("/"))) << url;
        }
    }
}

struct NewWindowCase {
    char const* name;
    std::string script;
    // The page that the main view ends on: the links page when the request
    // is dropped, the requested page when it is admitted.
    std::string shown;
};

TEST_F(OriginGuardWindow, PageCannotOpenASecondWindow)
{
    ASSERT_TRUE(run_until([&] { return managed_windows().size() == 1; }, 10s)) << describe(managed_windows());
    NewWindowCase const cases[] = {
        { "window.open to another site", "window.open('" + refused("/elsewhere") + "')", admitted("/links") },
        { "a target=_blank link to another site", "document.getElementById('away').click()", admitted("/links") },
        { "window.open to the service", "window.open('" + admitted("/service") + "')", admitted("/service") },
        { "a target=_blank link to the service", "document.getElementById('home').click()", admitted("/service") },
    };
    for (auto const& test_case : cases) {
        SCOPED_TRACE(test_case.name);
        open_admitted("/links");
        auto const from = m_harness->loads().size();
        run_in_page(test_case.script);

        if (test_case.shown == admitted("/links")) {
            // Nothing is to happen; give a window time to appear.
            run_for(1500ms);
            for (std::size_t i = from; i < m_harness->loads().size(); ++i)
                ADD_FAILURE() << "load after a dropped request: " << m_harness->loads()[i].url;
        } else {
            EXPECT_TRUE(m_harness->wait_for_load(PageLoadEvent::Finished, test_case.shown, 10s, from));
        }
        EXPECT_EQ(view_uri(), test_case.shown);
        EXPECT_EQ(managed_windows().size(), 1u) << describe(managed_windows());
        int visible = 0;
        GList* toplevels = gtk_window_list_toplevels();
        for (GList* item = toplevels; item; item = item->next)
            visible += gtk_widget_get_visible(GTK_WIDGET(item->data));
        g_list_free(toplevels);
        EXPECT_EQ(visible, 1);
        EXPECT_TRUE(refused_requests().empty()) << describe(refused_requests());
    }
}

}
}
