// The client as the desktop around it sees it, with the real engine. The
// test plays the desktop on a private session bus: a settings portal whose
// light or dark preference it switches, a dock that listens for the
// launcher's count, a notification service; and another program's window
// takes the focus from the client's.
//
// Nothing a page loads leaves this machine: the view's proxy is a loopback
// address where nothing listens, so a page of the service that the test
// does not supply itself fails, and loopback pages are reached directly.

#include "loopback_server.hpp"
#include "private_desktop.hpp"
#include "window_harness.hpp"

#include "build_settings.hpp"
#include "color_scheme.hpp"
#include "config.hpp"
#include "lib.hpp"
#include "shell/gtk/glib_support.hpp"
#include "shell/gtk/gtk_web_view.hpp"
#include "shell/gtk/permissions_gtk.hpp"

#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <gdk/gdkx.h>

#include <algorithm>
#include <fstream>
#include <set>

namespace mirtelo::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using shell::PageLoadEvent;

// Scheme and host without a trailing slash, so a path joined to it has to begin with one: "/caixa"
// is appended as it stands.
std::string const SERVICE_ORIGIN = "https://" + std::string(build::SERVICE_HOST);
std::string const APP_URI = "application://" + std::string(MIRTELO_APP_IDENTIFIER) + ".desktop";
// A bare expression with neither return nor semicolon, because dark_now() wraps it in both before
// running it.
constexpr char const* DARK_QUERY = "matchMedia('(prefers-color-scheme: dark)').matches";

// Every http(s) load goes to a proxy where nothing listens; loopback
// pages are fetched directly.
void keep_loads_on_this_machine(WebKitWebView* view)
{
    // The list ends with a null pointer, as the proxy API expects. Without these entries the pages
    // of the test's own loopback server would be sent to the dead proxy as well.
    char const* direct[] = { "127.0.0.0/8", "localhost", "::1", nullptr };
    auto* proxy = webkit_network_proxy_settings_new("http://127.0.0.1:1", direct);
    // The proxy belongs to the view's data manager, so it has to be set before the first load that
    // must stay local, and it holds for other views sharing that manager.
    webkit_website_data_manager_set_network_proxy_settings(webkit_web_view_get_website_data_manager(view),
        WEBKIT_NETWORK_PROXY_MODE_CUSTOM, proxy);
    webkit_network_proxy_settings_free(proxy);
}

// The title goes into the markup unescaped, so it must not contain characters such as < or & that
// HTML would read as markup.
std::string titled_page(std::string const& title)
{
    return "<!doctype html><meta charset=\"utf-8\"><title>" + title + "</title><p id=\"top\">Caixa</p>";
}

// A JSON string is also a valid JavaScript literal, with the quotes included and any inner quotes
// or backslashes escaped, so the result can be pasted straight into a script.
std::string js_string(std::string const& text) { return json(text).dump(); }

// ---------------------------------------------------------------------
// The launcher's count

class LauncherWindow : public testing::Test {
protected:
    // The order matters: first the bus, then the listener on it, and the client last, so that the
    // listener is already there for the client's first update.
    void SetUp() override
    {
        m_desktop = std::make_unique<PrivateDesktop>();
        ASSERT_TRUE(m_desktop->connection());
        ASSERT_TRUE(m_desktop->start({ MIRTELO_LAUNCHER_LISTENER }, "com.mirtelo.test.LauncherListener"))
            << "the dock's stand-in never listened";
        m_harness = WindowHarness::start(make_page_load_guard(), make_navigation_guard());
        keep_loads_on_this_machine(m_harness->view());
        ASSERT_TRUE(m_harness->settle_on_start_page(20s));
    }

    // Returns everything heard since the listener started, oldest first. A call that fails gives
    // an empty array, which a polling caller takes as "nothing yet".
    json updates()
    {
        auto text = m_desktop->call("com.mirtelo.test.LauncherListener", "/com/mirtelo/test/LauncherListener",
            "com.mirtelo.test.LauncherListener", "Updates");
        return text ? json::parse(*text) : json::array();
    }

    // The updates once there are `count` of them.
    json wait_for_updates(std::size_t count)
    {
        json heard;
        // More updates than asked for also end the wait, and a timeout returns whatever was last
        // heard. Callers therefore compare the size for equality afterwards, which catches both a
        // missing and a surplus update.
        run_until([&] { heard = updates(); return heard.size() >= count; }, 15s);
        return heard;
    }

    // Puts the test's own HTML under an address of the service, so the client sees the service's
    // origin although nothing is fetched. A fatal failure in here leaves only this helper, not the
    // test that called it.
    void show_service_page(std::string const& title, std::string const& path = "/caixa")
    {
        auto const url = SERVICE_ORIGIN + path;
        // Marks the end of the load record before loading, so that an earlier load of the same
        // address cannot satisfy the wait below.
        auto const from = m_harness->loads().size();
        webkit_web_view_load_alternate_html(m_harness->view(), titled_page(title).c_str(), url.c_str(), url.c_str());
        ASSERT_TRUE(m_harness->wait_for_load(PageLoadEvent::Finished, url, 20s, from));
    }

    // Changes the title in place with no new load, so the count has to follow the title itself and
    // not just finished pages.
    void set_title(std::string const& title)
    {
        ASSERT_TRUE(m_harness->call("document.title = " + js_string(title) + "; return true;"));
    }

    // Every update so far came for the client's desktop entry, with the
    // protocol's types, from one connection that is still on the bus.
    void expect_one_open_sender(json const& heard)
    {
        std::set<std::string> senders;
        for (auto const& update : heard) {
            EXPECT_EQ(update["app_uri"], APP_URI);
            EXPECT_FALSE(update["count"].is_null()) << "count is not an int64: " << update.dump();
            EXPECT_FALSE(update["count_visible"].is_null()) << "count-visible is not a boolean: " << update.dump();
            senders.insert(update["sender"].get<std::string>());
        }
        // Fatal because the next line dereferences the first element. An empty list of updates
        // fails here too, as it yields no sender at all.
        ASSERT_EQ(senders.size(), 1u) << heard.dump();
        EXPECT_TRUE(m_desktop->has_owner(*senders.begin())) << "the connection that sent the count has closed";
    }

    // Members are destroyed in reverse order: the client's window goes first, then the server, and
    // the private bus last, so the client never outlives the bus it talks on.
    std::unique_ptr<PrivateDesktop> m_desktop;
    LoopbackServer m_server;
    std::unique_ptr<WindowHarness> m_harness;
};

// One title and the count expected to be visible after it; an empty optional means that no count
// is shown.
struct TitleStep {
    char const* title;
    // What the launcher shows after it; a step that shows what the one
    // before showed sends nothing.
    std::optional<std::int64_t> shown;
};

// Walks the titles while keeping the list of updates that should have been sent. The eight titles
// give six updates: 3, hidden, 12, 99, hidden, 1. The second "(12)" title and "Caixa (4)" change
// nothing and add none.
TEST_F(LauncherWindow, TheCountComesAndGoesWithTheServicePagesTitle)
{
    // The table fixes the reading of titles: only a number in parentheses at the front counts,
    // "(99+)" is shown as 99, and "(0)" hides the count just as a title without a number does.
    static TitleStep const STEPS[] = {
        { "(3) Caixa de entrada", 3 },
        { "Caixa de entrada", std::nullopt },
        { "(12) Caixa de entrada", 12 },
        { "(12) Caixa de entrada - Mirtelo", 12 },
        { "(99+) Caixa de entrada", 99 },
        { "(0) Caixa de entrada", std::nullopt },
        { "Caixa (4)", std::nullopt },
        { "(1) Caixa de entrada", 1 },
    };
    show_service_page(STEPS[0].title);
    std::vector<std::optional<std::int64_t>> expected;
    std::optional<std::int64_t> showing;
    for (auto const& step : STEPS) {
        // The first title already arrived with the page load above, so only the later ones are set
        // by script.
        if (&step != &STEPS[0])
            set_title(step.title);
        // There is no wait here for an update that should not come. If one is sent all the same,
        // the exact size check of a later step or the one after the loop fails.
        if (step.shown == showing)
            continue;
        showing = step.shown;
        expected.push_back(showing);
        auto heard = wait_for_updates(expected.size());
        ASSERT_EQ(heard.size(), expected.size()) << "after \"" << step.title << "\": " << heard.dump();
        auto const& last = heard.back();
        EXPECT_EQ(last["count_visible"], showing.has_value()) << step.title;
        // The number is compared only while the count is visible; what accompanies a hidden count
        // is left open.
        if (showing) {
            EXPECT_EQ(last["count"], *showing) << step.title;
        }
    }
    // Nothing repeated, nothing sent for a title that kept the count.
    auto heard = updates();
    ASSERT_EQ(heard.size(), expected.size()) << heard.dump();
    expect_one_open_sender(heard);
}

enum class Elsewhere { StartPage, AnotherOrigin, ErrorPage };

struct ElsewhereCase {
    char const* name;
    Elsewhere where;
};

// PrintToStringParamName builds the test names from this output, so each name must be unique and
// made of letters, digits or underscores.
std::ostream& operator<<(std::ostream& out, ElsewhereCase const& c) { return out << c.name; }

class LauncherElsewhere : public LauncherWindow, public testing::WithParamInterface<ElsewhereCase> { };

// Shows a count of 5 on a service page, leaves that page in one of three ways, and expects exactly
// one further update, which hides the count.
TEST_P(LauncherElsewhere, TakesTheCountAway)
{
    std::string const title = "(5) Caixa de entrada";
    show_service_page(title);
    auto heard = wait_for_updates(1);
    ASSERT_EQ(heard.size(), 1u) << heard.dump();
    EXPECT_EQ(heard[0]["count"], 5);
    EXPECT_EQ(heard[0]["count_visible"], true);

    // Taken before the navigation, so only load events that follow it can satisfy the waits in the
    // cases below.
    auto const from = m_harness->loads().size();
    switch (GetParam().where) {
    case Elsewhere::StartPage:
        webkit_web_view_load_uri(m_harness->view(), "app://localhost/");
        ASSERT_TRUE(m_harness->wait_for_load(PageLoadEvent::Finished, "app://localhost/", 20s, from));
        break;
    case Elsewhere::AnotherOrigin: {
        // The same title on a page that is not the service's.
        m_server.answer("/caixa", html_page(titled_page(title)));
        auto const url = m_server.url(ADMITTED_LOOPBACK, "/caixa");
        webkit_web_view_load_uri(m_harness->view(), url.c_str());
        ASSERT_TRUE(m_harness->wait_for_load(PageLoadEvent::Finished, url, 20s, from));
        break;
    }
    case Elsewhere::ErrorPage: {
        // The service cannot be reached: the error page stands under the
        // service's own address.
        auto const url = SERVICE_ORIGIN + "/caixa?de-novo";
        // A real load this time, not supplied HTML: it goes to the dead proxy and fails. The query
        // makes the address differ from the first page's, so the address check below cannot pass
        // on the old page.
        webkit_web_view_load_uri(m_harness->view(), url.c_str());
        // The error page is recognised by its heading. While the element is missing the script
        // returns an empty string, and a script call that fails gives no value, so both simply
        // lead to another try.
        ASSERT_TRUE(run_until([&] {
            auto shown = m_harness->call("return document.getElementById('title')?.textContent ?? '';", 2s);
            return shown && *shown == "Não foi possível abrir a página.";
        }, 20s)) << "no error page";
        EXPECT_EQ(shell::gtk::view_uri(m_harness->view()), url);
        break;
    }
    }
    heard = wait_for_updates(2);
    ASSERT_EQ(heard.size(), 2u) << heard.dump();
    EXPECT_EQ(heard[1]["count_visible"], false);
    expect_one_open_sender(heard);
}

INSTANTIATE_TEST_SUITE_P(Pages, LauncherElsewhere, testing::Values(
    ElsewhereCase { "StartPage", Elsewhere::StartPage },
    ElsewhereCase { "AnotherOrigin", Elsewhere::AnotherOrigin },
    ElsewhereCase { "ErrorPage", Elsewhere::ErrorPage }),
    testing::PrintToStringParamName());

// ---------------------------------------------------------------------
// Attention

unsigned long wm_hints_flags(unsigned long xid)
{
    auto* display = gdk_x11_display_get_xdisplay(gdk_display_get_default());
    // Waits until the X server has handled the requests sent so far, so the read below is not
    // ahead of them. False keeps the queued events for GTK to process.
    XSync(display, False);
    XWMHints* hints = XGetWMHints(display, xid);
    // A window that never set the property has no hints, which counts as no flags and so as no
    // urgency.
    if (!hints)
        return 0;
    unsigned long const flags = static_cast<unsigned long>(hints->flags);
    XFree(hints);
    return flags;
}

// Reads the hint that the client puts on its own window, whereas window_manager_shows_attention()
// reads the state that the window manager keeps for it. The two can change at different moments,
// so the test waits for each separately.
bool wants_attention(unsigned long xid)
{
    return (wm_hints_flags(xid) & XUrgencyHint) != 0;
}

bool window_manager_shows_attention(unsigned long xid)
{
    auto const states = x_atom_property(xid, "_NET_WM_STATE");
    return std::find(states.begin(), states.end(), "_NET_WM_STATE_DEMANDS_ATTENTION") != states.end();
}

class AttentionWindow : public testing::Test {
protected:
    // Brings the page to the point where it may show notifications: the service page is loaded,
    // its button is clicked for real, and the page reports the permission it was given.
    void SetUp() override
    {
        m_desktop = std::make_unique<PrivateDesktop>();
        ASSERT_TRUE(m_desktop->connection());
        ASSERT_TRUE(m_desktop->start({ MIRTELO_NOTIFICATION_SERVICE }, "org.freedesktop.Notifications"))
            << "the notification service's stand-in never took its name";
        m_harness = WindowHarness::start(make_page_load_guard(), make_navigation_guard());
        keep_loads_on_this_machine(m_harness->view());
        ASSERT_TRUE(m_harness->settle_on_start_page(20s));

        auto const url = SERVICE_ORIGIN + "/caixa";
        auto const from = m_harness->loads().size();
        webkit_web_view_load_alternate_html(m_harness->view(), R"html(<!doctype html><meta charset="utf-8">
<title>Caixa</title><style>button { display: block; width: 300px; height: 60px; }</style>
<p id="top">Caixa</p><button id="allow">notificações</button>
<script>
window.permission = "";
document.getElementById("allow").onclick = () => Notification.requestPermission().then(p => { permission = p; });
</script>)html", url.c_str(), url.c_str());
        ASSERT_TRUE(m_harness->wait_for_load(PageLoadEvent::Finished, url, 20s, from));
        // The user's one click on the service's button.
        ASSERT_TRUE(m_harness->click_element("allow"));
        ASSERT_TRUE(run_until([&] { return !permission().empty(); }, 10s)) << "the page never heard back";
        ASSERT_EQ(permission(), "granted");
    }

    // Empty until the promise in the page resolves, and also when the script call fails, so the
    // set-up can poll until it is not empty.
    std::string permission()
    {
        auto value = m_harness->call("return permission;", 5s);
        return value && value->is_string() ? value->get<std::string>() : "";
    }

    // The recorder lists other method calls as well, so only "Notify" is counted; each comparison
    // adds one or zero. No reply counts as zero.
    std::size_t notifications_shown()
    {
        auto text = m_desktop->call("org.freedesktop.Notifications", "/org/freedesktop/Notifications",
            "com.mirtelo.test.NotificationRecorder", "Calls");
        std::size_t shown = 0;
        for (auto const& call : text ? json::parse(*text) : json::array())
            shown += call["method"] == "Notify";
        return shown;
    }

    bool notify(std::string const& summary)
    {
        // Counted before the page creates the notification; counted afterwards, a quick delivery
        // would already be included and the wait would run out.
        auto const before = notifications_shown();
        return m_harness->call("new Notification(" + js_string(summary) + "); return true;")
            && run_until([&] { return notifications_shown() > before; }, 15s);
    }

    std::unique_ptr<PrivateDesktop> m_desktop;
    std::unique_ptr<WindowHarness> m_harness;
};

// Checks both sides of the rule: no urgency while the client is active or merely loses the focus,
// urgency once a notification arrives in the background, and none again when the focus returns.
TEST_F(AttentionWindow, ANotificationWhileAnotherWindowHasTheFocusAsksForAttentionUntilTheWindowIsFocused)
{
    auto const xid = m_harness->xid();
    // Seen where the user is: nothing more to ask.
    ASSERT_TRUE(notify("Nova mensagem"));
    EXPECT_FALSE(wants_attention(xid)) << "the active window asked for attention";

    Child other({ "xlogo" });
    ASSERT_TRUE(other.started());
    // With --sync the search blocks until a matching window exists, which is needed because the
    // program has only just been started.
    auto found = run_command({ "xdotool", "search", "--sync", "--class", "xlogo" });
    ASSERT_EQ(found.exit_status, 0) << found.output;
    // The search can print several window ids, one to a line; the first is used.
    auto const other_window = found.output.substr(0, found.output.find('\n'));
    ASSERT_EQ(run_command({ "xdotool", "windowactivate", "--sync", other_window }).exit_status, 0);
    // The window manager has already switched by now, but GTK learns of it only by processing its
    // events. A notification sent before that would still find the window active.
    ASSERT_TRUE(run_until([&] { return !gtk_window_is_active(m_harness->window()); }, 10s))
        << "the other window never took the focus";
    EXPECT_FALSE(wants_attention(xid));

    ASSERT_TRUE(notify("Outra mensagem"));
    EXPECT_TRUE(run_until([&] { return wants_attention(xid); }, 10s)) << "no urgency hint on the client's window";
    EXPECT_TRUE(run_until([&] { return window_manager_shows_attention(xid); }, 10s))
        << "the window manager shows no call for attention";
    // GTK's own record of the hint, alongside the property on the X server checked above.
    EXPECT_NE(gtk_window_get_urgency_hint(m_harness->window()), FALSE);

    ASSERT_EQ(run_command({ "xdotool", "windowactivate", "--sync", std::to_string(xid) }).exit_status, 0);
    ASSERT_TRUE(run_until([&] { return gtk_window_is_active(m_harness->window()); }, 10s))
        << "the client's window never took the focus back";
    EXPECT_TRUE(run_until([&] { return !wants_attention(xid); }, 10s)) << "the urgency outlived the focus";
    EXPECT_TRUE(run_until([&] { return !window_manager_shows_attention(xid); }, 10s));
}

// ---------------------------------------------------------------------
// The desktop's light or dark preference

enum class Portal { Absent, Current, Older };

struct SchemeChange {
    // The value the portal announces: in the cases below 1 asks for dark, 2 for light and 0 states
    // no preference.
    std::uint32_t color_scheme;
    bool dark;
};

struct SchemeCase {
    char const* name;
    Portal portal;
    std::uint32_t at_start;
    // GTK_THEME as the user starts the client, or nothing.
    char const* gtk_theme;
    // gtk-application-prefer-dark-theme in the user's GTK settings file.
    bool users_own_dark;
    // What the first service page should see, which need not match at_start: a named theme, the
    // user's own dark setting or a late answer can each make it differ.
    bool dark_at_start;
    // Announced one after another through the portal, each with what the page should see before
    // the next is sent.
    std::vector<SchemeChange> changes;
    // The portal answers only after the start page has stopped waiting
    // for it, and the preference at start comes as a change.
    bool answers_late = false;
};

std::ostream& operator<<(std::ostream& out, SchemeCase const& c) { return out << c.name; }

// Two cases show what outranks the portal: with GTK_THEME set to "Adwaita" the page stays light
// even for 1, and with the user's own dark setting it stays dark even for 2 and 0. In the late
// case the first page is light, the answer 1 then turns it dark, and the change to 2 makes it
// light again.
std::vector<SchemeCase> const SCHEME_CASES = {
    { "DarkDesktop", Portal::Current, 1, nullptr, false, true, { { 2, false }, { 1, true }, { 0, false } } },
    { "LightDesktop", Portal::Current, 2, nullptr, false, false, { { 1, true }, { 2, false } } },
    { "NoPreference", Portal::Current, 0, nullptr, false, false, { { 1, true }, { 0, false } } },
    { "OlderPortal", Portal::Older, 1, nullptr, false, true, { { 2, false }, { 1, true } } },
    { "NoPortal", Portal::Absent, 0, nullptr, false, false, {} },
    { "ThemeTheUserNamedWins", Portal::Current, 1, "Adwaita", false, false, { { 2, false }, { 1, false } } },
    { "UsersOwnDarkStaysWithALightDesktop", Portal::Current, 2, nullptr, true, true,
        { { 1, true }, { 2, true }, { 0, true } } },
    { "PortalAnsweringAfterTheWait", Portal::Current, 1, nullptr, false, false, { { 2, false } }, true },
};

constexpr char const* PORTAL_NAME = "org.freedesktop.portal.Desktop";
constexpr char const* PORTAL_PATH = "/org/freedesktop/portal/desktop";
constexpr char const* PORTAL_TEST_INTERFACE = "com.mirtelo.test.SettingsPortal";

// What each document sees before any of its own script runs, kept in the
// document: the service's first page (here the error page under the login
// address, the login page being out of reach) is read with it.
constexpr char const* FIRST_LOOK_SCRIPT =
    "window.__firstLook = { href: location.href, dark: matchMedia('(prefers-color-scheme: dark)').matches };";

// The set-up is in start() and not in SetUp(), so the test body calls it with its case and has to
// check for a fatal failure itself.
class ColorSchemeWindow : public testing::TestWithParam<SchemeCase> {
protected:
    void TearDown() override
    {
        // If the decision is still alive, GLib would later write null through this address, which
        // lies inside the fixture about to be destroyed.
        if (m_login_decision)
            g_object_remove_weak_pointer(G_OBJECT(m_login_decision), reinterpret_cast<gpointer*>(&m_login_decision));
        m_harness.reset();
        // Removed only after the window has gone, as the hook is called with this fixture as its
        // data. Hooks apply to the signal for every view, so one left in place would fire in the
        // next test with a dangling pointer.
        if (m_login_hook)
            g_signal_remove_emission_hook(g_signal_lookup("decide-policy", WEBKIT_TYPE_WEB_VIEW), m_login_hook);
        m_desktop.reset();
    }

    // Sees every navigation the view is asked for before any handler of
    // the client has decided on it.
    static gboolean on_decision(GSignalInvocationHint*, guint count, GValue const* values, gpointer data)
    {
        // The first value is the view that emitted the signal, so the decision is at 1 and its
        // type at 2. Returning TRUE keeps the hook installed; FALSE would remove it.
        if (count < 3 || g_value_get_enum(&values[2]) != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION)
            return TRUE;
        auto* decision = WEBKIT_NAVIGATION_POLICY_DECISION(g_value_get_object(&values[1]));
        auto* action = webkit_navigation_policy_decision_get_navigation_action(decision);
        auto const* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        auto& self = *static_cast<ColorSchemeWindow*>(data);
        if (uri && service_identity().login_entry_url == uri && !self.m_login_asked) {
            self.m_login_asked = true;
            // Gone as soon as every handler has decided, unless one keeps
            // the decision to make later.
            self.m_login_decision = WEBKIT_POLICY_DECISION(decision);
            // Only a weak pointer, because a reference held here would itself keep the decision
            // alive. GLib sets the member to null when the decision is destroyed, and that is how
            // start() tells whether the client held it back.
            g_object_add_weak_pointer(G_OBJECT(decision), reinterpret_cast<gpointer*>(&self.m_login_decision));
        }
        return TRUE;
    }

    // Prepares the user's settings and the portal, starts the client, checks whether its move to
    // the login page waits for the desktop, lets the portal answer, and records what the first
    // page under the login address saw.
    void start(SchemeCase const& scheme)
    {
        if (scheme.gtk_theme)
            g_setenv("GTK_THEME", scheme.gtk_theme, TRUE);
        if (scheme.users_own_dark) {
            auto const folder = std::string(g_get_user_config_dir()) + "/gtk-3.0";
            g_mkdir_with_parents(folder.c_str(), 0700);
            // The temporary stream closes at the end of this statement, so the file is complete
            // before the client starts.
            std::ofstream(folder + "/settings.ini") << "[Settings]\ngtk-application-prefer-dark-theme=true\n";
        }
        m_desktop = std::make_unique<PrivateDesktop>();
        ASSERT_TRUE(m_desktop->connection());
        if (scheme.portal != Portal::Absent) {
            // The portal holds its replies until told, which gives the test time to see that the
            // client is waiting.
            std::vector<std::string> argv { MIRTELO_SETTINGS_PORTAL, std::to_string(scheme.at_start), "--answer-when-told" };
            if (scheme.portal == Portal::Older)
                argv.push_back("--older");
            ASSERT_TRUE(m_desktop->start(argv, PORTAL_NAME)) << "the portal's stand-in never took its name";
        }

        // Signals are registered when the class is initialised, and no view exists yet. Without
        // this the lookup below could find no signal to hook.
        g_type_class_ref(WEBKIT_TYPE_WEB_VIEW);
        // Installed before the client starts, so the start page's first attempt to leave cannot be
        // missed.
        m_login_hook = g_signal_add_emission_hook(g_signal_lookup("decide-policy", WEBKIT_TYPE_WEB_VIEW), 0, on_decision,
            this, nullptr);
        m_harness = WindowHarness::start(make_page_load_guard(), make_navigation_guard());
        keep_loads_on_this_machine(m_harness->view());
        auto* script = webkit_user_script_new(FIRST_LOOK_SCRIPT, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
            WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(webkit_web_view_get_user_content_manager(m_harness->view()), script);
        // The content manager keeps its own reference to the script.
        webkit_user_script_unref(script);

        // The start page wants to leave; only then does the desktop answer,
        // and the first page must still see that answer.
        ASSERT_TRUE(run_until([&] { return m_login_asked; }, 20s)) << "the start page never left for the login page";
        // Only a desktop that has yet to answer is waited for.
        bool const waits = scheme.portal != Portal::Absent && !scheme.gtk_theme;
        // A non-null pointer means that some handler kept the decision after the signal was
        // emitted, so the navigation is on hold. With no portal, or with a theme named by the
        // user, it must already have been released.
        EXPECT_EQ(m_login_decision != nullptr, waits) << "the move to the login page "
            << (waits ? "did not wait for the desktop's answer" : "waited for nothing");
        // In the late case nothing is sent here, so the first page can only appear once the client
        // stops waiting by itself.
        if (scheme.portal != Portal::Absent && !scheme.answers_late)
            m_desktop->call(PORTAL_NAME, PORTAL_PATH, PORTAL_TEST_INTERFACE, "Answer");
        // Looks from the start page, or from a document without the script's record, are passed
        // over until the address is the login entry's.
        ASSERT_TRUE(run_until([&] {
            auto look = m_harness->call("return window.__firstLook ?? null;", 2s);
            if (!look || !look->is_object() || (*look)["href"] != service_identity().login_entry_url)
                return false;
            m_dark_at_first = (*look)["dark"].get<bool>();
            return true;
        }, 20s)) << "no page under the login address";
    }

    // Whether the page now sees dark. Whatever the desktop has announced
    // by now reaches the page before this question does.
    std::optional<bool> dark_now()
    {
        // Handles what is already queued without blocking, including portal signals that have
        // arrived on the bus.
        while (g_main_context_iteration(nullptr, FALSE)) { }
        auto value = m_harness->call(std::string("return ") + DARK_QUERY + ";", 5s);
        // A failed call gives an empty optional, which equals neither true nor false, so a
        // comparison with the expected value fails instead of passing by accident.
        return value && value->is_boolean() ? std::optional<bool>(value->get<bool>()) : std::nullopt;
    }

    std::vector<std::string> portal_reads()
    {
        auto text = m_desktop->call(PORTAL_NAME, PORTAL_PATH, PORTAL_TEST_INTERFACE, "Reads");
        return text ? json::parse(*text).get<std::vector<std::string>>() : std::vector<std::string> {};
    }

    std::unique_ptr<PrivateDesktop> m_desktop;
    std::unique_ptr<WindowHarness> m_harness;
    gulong m_login_hook { 0 };
    bool m_login_asked { false };
    // Not owned; the weak pointer set in on_decision() clears it.
    WebKitPolicyDecision* m_login_decision { nullptr };
    bool m_dark_at_first { false };
};

TEST_P(ColorSchemeWindow, PagesFollowTheDesktopFromTheFirstServicePage)
{
    auto const& scheme = GetParam();
    start(scheme);
    // A fatal assertion in start() returns only from start(), so without this check the test would
    // go on with a half-built fixture.
    if (HasFatalFailure())
        return;
    EXPECT_EQ(m_dark_at_first, scheme.dark_at_start) << "the first page of the service";
    EXPECT_EQ(dark_now(), scheme.dark_at_start);
    if (scheme.answers_late) {
        // Too late for the first page, and still followed.
        m_desktop->call(PORTAL_NAME, PORTAL_PATH, PORTAL_TEST_INTERFACE, "Answer");
        // For the late case at_start is 1, so the page that began light is now expected to turn
        // dark.
        bool const dark = scheme.at_start == static_cast<std::uint32_t>(DesktopColorScheme::PreferDark);
        EXPECT_TRUE(run_until([&] { return dark_now() == dark; }, 10s)) << "the late answer was not followed";
    }

    // An older portal is first asked with "ReadOne" and then again with "Read", while a current
    // one is asked just once. Without a portal there is nothing to query, so that case matches no
    // branch.
    if (scheme.portal == Portal::Older) {
        EXPECT_EQ(portal_reads(), (std::vector<std::string> { "ReadOne", "Read" }));
    } else if (scheme.gtk_theme && scheme.portal != Portal::Absent) {
        EXPECT_TRUE(portal_reads().empty()) << "the portal was asked although the user's theme wins";
    } else if (scheme.portal == Portal::Current) {
        EXPECT_EQ(portal_reads(), (std::vector<std::string> { "ReadOne" }));
    }

    for (auto const& change : scheme.changes) {
        m_desktop->call(PORTAL_NAME, PORTAL_PATH, PORTAL_TEST_INTERFACE, "Set", g_variant_new("(u)", change.color_scheme));
        // The message is printed only on failure, so it names the opposite of the expected scheme.
        EXPECT_TRUE(run_until([&] { return dark_now() == change.dark; }, 10s))
            << "after the desktop switched to " << change.color_scheme << " the page sees "
            << (change.dark ? "light" : "dark");
    }
}

INSTANTIATE_TEST_SUITE_P(Desktops, ColorSchemeWindow, testing::ValuesIn(SCHEME_CASES), testing::PrintToStringParamName());

}
}
