// The keys, mouse buttons and menu of a browser window, as a user meets them
// in the real window on a long page of the service: find in page, reload,
// back and forward, print, the context menu, and the zoom that stays as it
// is. Keys and clicks are real X input through the server, so the page sees
// them first, as it does for a user.

#include "loopback_server.hpp"
#include "window_harness.hpp"

#include "browser_keys.hpp"
#include "config.hpp"
#include "lib.hpp"
#include "shell/gtk/find_bar_gtk.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace mirtelo::test {
namespace {

using namespace std::chrono_literals;
using shell::PageLoadEvent;

// "Alfa" three times, in three cases, far apart down a long page; a text
// area to type into; every key the page sees is written down.
constexpr char const* LONG_PAGE = R"(<!doctype html><meta charset="utf-8"><title>long</title>
    <p id="m1">Alfa no topo</p>
    <textarea id="draft"></textarea>
    <div style="height: 3000px"></div>
    <p id="m2">alfa no meio</p>
    <div style="height: 3000px"></div>
    <p id="m3">ALFA no fim</p>
    <script>
    window.seenKeys = [];
    addEventListener("keydown", (e) => {
        if (!["Control", "Shift", "Alt", "Meta"].includes(e.key))
            seenKeys.push((e.ctrlKey ? "ctrl+" : "") + (e.altKey ? "alt+" : "") + e.key);
    });
    </script>)";

std::string const& login_url() { return service_identity().login_entry_url; }

std::string view_uri(WindowHarness& harness)
{
    // WebKit gives no address for a view that has loaded nothing yet, and a std::string cannot be
    // built from a null pointer, so that case becomes the empty string.
    auto const* uri = webkit_web_view_get_uri(harness.view());
    return uri ? uri : "";
}

// The count the find bar shows: its one label.
std::string label_text(GtkWidget* widget)
{
    // A label ends the search. Other containers are walked depth first, and a widget that is
    // neither a label nor a container yields the empty string.
    if (GTK_IS_LABEL(widget))
        return gtk_label_get_text(GTK_LABEL(widget));
    if (!GTK_IS_CONTAINER(widget))
        return {};
    std::string text;
    GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
    // The first child with text wins, and the walk stops there. An empty label counts as not
    // found, so the search goes on to its siblings.
    for (GList* item = children; item && text.empty(); item = item->next)
        text = label_text(GTK_WIDGET(item->data));
    // Frees the list alone. The widgets in it still belong to their container.
    g_list_free(children);
    return text;
}

// The widget in the tree that a screen reader knows by that name.
GtkWidget* named(GtkWidget* widget, std::string_view name)
{
    auto const* accessible_name = atk_object_get_name(gtk_widget_get_accessible(widget));
    // A search bar can carry the wanted name itself. It is passed over as a match but still
    // searched inside, so asking for FIND_LABEL gives the field in the bar and not the bar around
    // it.
    if (accessible_name && name == accessible_name && !GTK_IS_SEARCH_BAR(widget))
        return widget;
    if (!GTK_IS_CONTAINER(widget))
        return nullptr;
    GtkWidget* found = nullptr;
    GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
    for (GList* item = children; item && !found; item = item->next)
        found = named(GTK_WIDGET(item->data), name);
    // Runs on a hit as well as on a miss: the loop ends through its condition instead of
    // returning, so the list is freed either way.
    g_list_free(children);
    return found;
}

class BrowserKeysWindow : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The answers are in place before a window exists. Tests that need other pages add them to
        // the same server before loading them.
        m_server.answer("/long", html_page(LONG_PAGE));
        m_server.answer("/other", html_page(R"(<!doctype html><title>other</title><p id="mark">the other page</p>)"));
    }

    // The window as the client runs it. With the start page held, it stays
    // in the history; let go, it leaves for the login page by replacing its
    // own entry, as it always does.
    void start(bool hold_start_page = true)
    {
        // Each test calls this first, since the other helpers dereference m_harness. An ASSERT in
        // a helper returns from that helper only: the failure is recorded, but the calling test
        // goes on to its next statement.
        m_harness = WindowHarness::start(make_page_load_guard(), make_navigation_guard(), make_user_navigation_policy());
        if (hold_start_page)
            ASSERT_TRUE(m_harness->settle_on_start_page(20s));
        else
            settle_on_login();
    }

    // The start page has left, and the login page (which cannot be reached
    // from here, so the error page under its address) has come to rest.
    void settle_on_login()
    {
        // The Started notification alone is not enough, as the load then fails and the error page
        // takes its place under the same address. Hence the second wait, for the address, the end
        // of loading and the retry button together.
        ASSERT_TRUE(m_harness->wait_for_load(PageLoadEvent::Started, login_url(), 20s));
        ASSERT_TRUE(run_until([&] {
            return view_uri(*m_harness) == login_url() && !webkit_web_view_is_loading(m_harness->view())
                && m_harness->call("return document.getElementById('retry') !== null;", 2000ms) == nlohmann::json(true);
        }, 20s)) << "the window never came to rest on the login page";
    }

    // Loads a path from the test server and returns with the document complete and the keyboard on
    // the page, so that a key can be pressed right after it.
    void load(std::string const& path)
    {
        auto const url = m_server.url(ADMITTED_LOOPBACK, path);
        // Where the log of notifications stands before the load. Waiting from here keeps an
        // earlier Finished for the same address from being taken for this one.
        auto const from = m_harness->loads().size();
        webkit_web_view_load_uri(m_harness->view(), url.c_str());
        ASSERT_TRUE(m_harness->wait_for_load(PageLoadEvent::Finished, url, 20s, from)) << "never loaded " << url;
        ASSERT_TRUE(run_until([&] { return !webkit_web_view_is_loading(m_harness->view()); }, 10s));
        ASSERT_TRUE(m_harness->call("return document.readyState;") == nlohmann::json("complete"));
        focus_page();
    }

    void focus_page()
    {
        // xdotool sends its keys to whichever window has the X focus. The wait for the window to
        // become active is what keeps the next key from going elsewhere or getting lost.
        gtk_window_present(m_harness->window());
        gtk_widget_grab_focus(GTK_WIDGET(m_harness->view()));
        ASSERT_TRUE(run_until([&] { return gtk_window_is_active(m_harness->window()); }, 10s)) << "the window never got the focus";
    }

    void press(std::string const& keys)
    {
        // The keys are written as xdotool names them, such as "ctrl+shift+r". With
        // --clearmodifiers, a modifier that happens to be down does not mix into the combination.
        auto result = run_command({ "xdotool", "key", "--clearmodifiers", keys });
        ASSERT_EQ(result.exit_status, 0) << result.output;
    }

    void type(std::string const& text)
    {
        // The 40 ms between strokes spreads the text out as typing does. The text goes to whatever
        // has the focus: the find field or the page.
        auto result = run_command({ "xdotool", "type", "--delay", "40", text });
        ASSERT_EQ(result.exit_status, 0) << result.output;
    }

    // A button of the mouse over the page, with the real pointer.
    void click(int button, std::vector<std::string> const& held = {})
    {
        // X delivers a click where the pointer is, so the pointer is moved first, to a point 300
        // right and 200 down from the corner of the client area. The window must be larger than
        // that.
        auto const area = client_area_on_screen(m_harness->window());
        move_pointer(area.x + 300, area.y + 200);
        for (auto const& key : held)
            run_command({ "xdotool", "keydown", key });
        // The result is kept and checked only after the held keys are released. An ASSERT here
        // would return early on a failed click and leave Ctrl down for whatever comes next.
        auto result = run_command({ "xdotool", "click", std::to_string(button) });
        for (auto const& key : held)
            run_command({ "xdotool", "keyup", key });
        ASSERT_EQ(result.exit_status, 0) << result.output;
    }

    // Reached through the running app without a check for null, so it is valid only after start()
    // has made the harness.
    shell::gtk::FindBar& find_bar() { return *m_harness->app().find_bar(); }
    std::string find_count() { return label_text(find_bar().widget()); }

    bool find_count_reads(std::string_view text)
    {
        // Polls, because the count follows the search some time after the key that caused it.
        // Callers print find_count() on failure, which is the text at the end of the wait.
        return run_until([&] { return find_count() == text; }, 10s);
    }

    // The paragraph that holds the page's selection: the match the engine
    // made current.
    std::string selected_paragraph()
    {
        // A range normally starts in a text node, which has no id, so the script steps up to its
        // parent element. With no selection, or when the call fails, the result is the empty
        // string, which matches none of the paragraphs.
        auto id = m_harness->call(R"js(
            const s = getSelection();
            const node = s.rangeCount ? s.getRangeAt(0).startContainer : null;
            const p = node ? (node.nodeType === 1 ? node : node.parentElement) : null;
            return p ? p.id : "";)js");
        return id && id->is_string() ? id->get<std::string>() : "";
    }

    double scroll_y()
    {
        // A real scroll offset here is zero or more, so -1 marks a failed call and cannot satisfy
        // a "scrolled far enough" check.
        auto y = m_harness->call("return scrollY;");
        return y && y->is_number() ? y->get<double>() : -1;
    }

    nlohmann::json seen_keys()
    {
        // A failed call gives a JSON null, which is unequal to any array of keys, so a polling
        // caller simply tries again.
        return m_harness->call("return seenKeys;").value_or(nlohmann::json());
    }

    std::size_t requests_for(std::string_view path) const
    {
        // The server records a request as host, space, path. The whole string must match, so
        // "/long" does not count a request for "/long?x=1".
        auto const all = m_server.requests();
        return static_cast<std::size_t>(std::count(all.begin(), all.end(), std::string(ADMITTED_LOOPBACK) + " " + std::string(path)));
    }

    // Declared before the harness so that it is destroyed after it: the window is gone before the
    // server it talks to.
    LoopbackServer m_server;
    std::unique_ptr<WindowHarness> m_harness;
};

// Each browser key on the long page, and what it must have done.
enum class Effect {
    OpensFind,
    Reloads,
    GoesBack,
    GoesForward,
    Prints,
};

struct KeyCase {
    // Becomes the last part of the test's name, so it may hold only letters, digits and
    // underscores, and must differ between the cases.
    char const* name;
    char const* keys;
    Effect effect;
};

// googletest prints a parameter through this when a case fails; without it the output would be the
// raw bytes of the struct.
std::ostream& operator<<(std::ostream& out, KeyCase const& c) { return out << c.name; }

class EachBrowserKey : public BrowserKeysWindow, public ::testing::WithParamInterface<KeyCase> { };

TEST_P(EachBrowserKey, DoesWhatItDoesInABrowser)
{
    auto const& c = GetParam();
    // The start page is held, so the history reads start page, /other, /long once both loads are
    // done. Going back from /long therefore has to land on /other.
    start();
    load("/other");
    load("/long");
    auto const long_url = m_server.url(ADMITTED_LOOPBACK, "/long");
    auto const other_url = m_server.url(ADMITTED_LOOPBACK, "/other");
    // There is nothing to go forward to until the window has gone back once. The focus is taken
    // again afterwards because the page has changed.
    if (c.effect == Effect::GoesForward) {
        webkit_web_view_go_back(m_harness->view());
        ASSERT_TRUE(run_until([&] { return view_uri(*m_harness) == other_url && !webkit_web_view_is_loading(m_harness->view()); }, 20s));
        focus_page();
    }
    // Both baselines are taken after the set-up and before the key, so what is measured below is
    // due to the key alone.
    auto const from = m_harness->loads().size();
    auto const requested = requests_for("/long");

    bool dialog_seen = false;
    bool dialog_over_window = false;
    guint watch = 0;
    if (c.effect == Effect::Prints) {
        // The dialog runs its own loop: it is looked for and closed from
        // inside that loop, with the Escape key as a user closes it.
        struct Watch {
            // Pointers to locals of this test, written from the timeout. They are valid only while
            // the test body runs, so the source has to be removed before it returns.
            GtkWindow* window;
            bool* seen;
            bool* over_window;
        };
        // Static because the callback is a plain function pointer and cannot capture. It outlives
        // one test, so the next line fills it afresh on each run.
        static Watch state;
        state = { m_harness->window(), &dialog_seen, &dialog_over_window };
        // Installed before the key is pressed, since the dialog's own loop may be running before
        // control comes back to this function.
        watch = g_timeout_add(200, +[](gpointer) -> gboolean {
            auto* dialog = shown_window_of_type(GTK_TYPE_DIALOG);
            if (!dialog || std::string_view(G_OBJECT_TYPE_NAME(dialog)) != "GtkPrintUnixDialog")
                return G_SOURCE_CONTINUE;
            *state.seen = true;
            *state.over_window = gtk_window_get_transient_for(dialog) == state.window;
            // Escape goes to the active window, so the dialog must be active first. GLib does not
            // dispatch a source again while its callback is running, so this nested wait cannot
            // re-enter the callback.
            run_until([&] { return gtk_window_is_active(dialog); }, 5s);
            run_command({ "xdotool", "key", "Escape" });
            // The timeout stays installed: if the dialog is still shown at the next tick, it is
            // sent Escape again.
            return G_SOURCE_CONTINUE;
        }, nullptr);
    }
    press(c.keys);

    switch (c.effect) {
    case Effect::OpensFind:
        EXPECT_TRUE(run_until([&] { return find_bar().is_open(); }, 10s)) << "no find bar";
        break;
    case Effect::Reloads:
        // The load that set up the test already logged a Finished for this address, so only
        // entries from index `from` on count as the reload.
        EXPECT_TRUE(m_harness->wait_for_load(PageLoadEvent::Finished, long_url, 20s, from)) << "not loaded again";
        // Shows that the reload went to the server instead of a cache: with one request for /long
        // before the key, there must be two after it.
        EXPECT_EQ(requests_for("/long"), requested + 1) << "the page was not asked of the server again";
        break;
    case Effect::GoesBack:
        EXPECT_TRUE(run_until([&] { return view_uri(*m_harness) == other_url; }, 20s)) << view_uri(*m_harness);
        break;
    case Effect::GoesForward:
        EXPECT_TRUE(run_until([&] { return view_uri(*m_harness) == long_url; }, 20s)) << view_uri(*m_harness);
        break;
    case Effect::Prints:
        // Both halves are needed. Before the dialog appears none is shown either, so dialog_seen
        // is what tells "closed" from "not open yet".
        EXPECT_TRUE(run_until([&] { return dialog_seen && !shown_window_of_type(GTK_TYPE_DIALOG); }, 30s))
            << (dialog_seen ? "the print dialog did not close with Escape" : "no print dialog");
        // Has to come before the locals behind `state` go out of scope.
        g_source_remove(watch);
        EXPECT_TRUE(dialog_over_window) << "the print dialog is not over the window";
        // Cancelled: the page is as it was.
        run_for(500ms);
        EXPECT_EQ(view_uri(*m_harness), long_url);
        // A print that reloaded or left the page would have added notifications during the half
        // second above.
        EXPECT_EQ(m_harness->loads().size(), from);
        EXPECT_EQ(requests_for("/long"), requested);
        EXPECT_EQ(m_harness->call("return document.title;"), nlohmann::json("long"));
        break;
    }
    // Nothing else: no second window, and the find bar only where it was asked for.
    EXPECT_EQ(find_bar().is_open(), c.effect == Effect::OpensFind);
}

// The last argument takes the test name from the case, giving for instance
// Keys/EachBrowserKey.DoesWhatItDoesInABrowser/CtrlF, so a single key can be picked with a filter.
INSTANTIATE_TEST_SUITE_P(Keys, EachBrowserKey, testing::Values(
    KeyCase { "CtrlF", "ctrl+f", Effect::OpensFind },
    KeyCase { "F3", "F3", Effect::OpensFind },
    KeyCase { "CtrlG", "ctrl+g", Effect::OpensFind },
    KeyCase { "F5", "F5", Effect::Reloads },
    KeyCase { "CtrlR", "ctrl+r", Effect::Reloads },
    KeyCase { "CtrlShiftR", "ctrl+shift+r", Effect::Reloads },
    KeyCase { "CtrlF5", "ctrl+F5", Effect::Reloads },
    KeyCase { "AltLeft", "alt+Left", Effect::GoesBack },
    KeyCase { "AltRight", "alt+Right", Effect::GoesForward },
    KeyCase { "CtrlP", "ctrl+p", Effect::Prints }),
    [](auto const& test) { return std::string(test.param.name); });

TEST_F(BrowserKeysWindow, FindCountsMovesAndWrapsAndEscapeGivesTheKeysBack)
{
    start();
    load("/long");
    press("ctrl+f");
    ASSERT_TRUE(run_until([&] { return find_bar().is_open(); }, 10s));
    // The keyboard is in the field, which a screen reader knows by name.
    auto* field = named(find_bar().widget(), FIND_LABEL);
    ASSERT_NE(field, nullptr);
    // Checked before typing, as the text below would otherwise go into the page instead of the
    // field.
    EXPECT_TRUE(run_until([&] { return gtk_window_get_focus(m_harness->window()) == field; }, 5s));
    for (auto name : { FIND_PREVIOUS, FIND_NEXT, FIND_CLOSE })
        EXPECT_NE(named(find_bar().widget(), name), nullptr) << name;

    // Searched as typed, whatever the case.
    type("alfa");
    // Three matches for lower-case "alfa" means "Alfa", "alfa" and "ALFA" were all found. The
    // first in page order is the current one.
    ASSERT_TRUE(find_count_reads("1 de 3")) << find_count();
    EXPECT_EQ(selected_paragraph(), "m1");

    struct Move {
        char const* keys;
        char const* count;
        char const* paragraph;
    };
    // Each row starts from where the one before it ended, so the order matters. The count runs 1,
    // then 2, 3, 1 (wrapped forward), 3 (wrapped back), 2, 1, 3 (wrapped back again).
    Move const moves[] = {
        { "F3", "2 de 3", "m2" },
        { "Return", "3 de 3", "m3" },
        { "ctrl+g", "1 de 3", "m1" },
        { "shift+F3", "3 de 3", "m3" },
        { "shift+Return", "2 de 3", "m2" },
        { "ctrl+shift+g", "1 de 3", "m1" },
        { "ctrl+shift+g", "3 de 3", "m3" },
    };
    for (auto const& move : moves) {
        SCOPED_TRACE(move.keys);
        press(move.keys);
        EXPECT_TRUE(find_count_reads(move.count)) << find_count();
        // The bar's count and the page's selection are waited for separately, because they need
        // not change at the same moment.
        EXPECT_TRUE(run_until([&] { return selected_paragraph() == move.paragraph; }, 5s)) << selected_paragraph();
    }
    // The current match is brought into view: the last is far down the page.
    EXPECT_GT(scroll_y(), 5000);

    // None of these reached the page: they were the find bar's.
    press("Escape");
    EXPECT_TRUE(run_until([&] { return !find_bar().is_open(); }, 5s)) << "Escape left the find bar open";
    EXPECT_TRUE(run_until([&] { return gtk_window_get_focus(m_harness->window()) == GTK_WIDGET(m_harness->view()); }, 5s))
        << "the keys were not given back to the page";
    // Empties the array in place, so the page's listener keeps adding to the same one. Keys noted
    // earlier, such as the Ctrl+F that opened the bar, are dropped before the check.
    m_harness->call("seenKeys.length = 0; return null;");
    press("q");
    // The list must hold exactly this one key: a missing "q" and an extra key both fail.
    EXPECT_TRUE(run_until([&] { return seen_keys() == nlohmann::json { "q" }; }, 5s)) << seen_keys().dump();

    // Opened again, the words are still there and the bar's "Fechar" closes it.
    press("ctrl+f");
    ASSERT_TRUE(run_until([&] { return find_bar().is_open(); }, 10s));
    // No text is typed this time, so a count of three shows that the old words were searched
    // again. It stands at the first match although the last move had ended on the third.
    EXPECT_TRUE(find_count_reads("1 de 3")) << find_count();
    // Emits the button's signal directly, without the pointer. The handlers have run by the time
    // it returns, so the two checks after it need no wait.
    gtk_button_clicked(GTK_BUTTON(named(find_bar().widget(), FIND_CLOSE)));
    EXPECT_FALSE(find_bar().is_open());
    EXPECT_EQ(gtk_window_get_focus(m_harness->window()), GTK_WIDGET(m_harness->view()));
}

TEST_F(BrowserKeysWindow, FindSaysWhenNothingMatches)
{
    start();
    load("/long");
    press("ctrl+f");
    ASSERT_TRUE(run_until([&] { return find_bar().is_open(); }, 10s));
    type("zzzz");
    EXPECT_TRUE(find_count_reads(FIND_NO_MATCH)) << find_count();
    auto* next = named(find_bar().widget(), FIND_NEXT);
    ASSERT_NE(next, nullptr);
    // With no match there is nowhere to move to, so the button must be greyed out as well as the
    // text changed.
    EXPECT_FALSE(gtk_widget_get_sensitive(next));
}

TEST_F(BrowserKeysWindow, APageThatTakesCtrlFKeepsIt)
{
    m_server.answer("/own-find", html_page(R"(<!doctype html><title>own find</title><p>Alfa</p>
        <script>
        window.ownFind = 0;
        addEventListener("keydown", (e) => {
            if (e.ctrlKey && e.key === "f") { e.preventDefault(); ownFind++; }
        });
        </script>)"));
    start();
    load("/own-find");
    press("ctrl+f");
    // The page's own counter proves that the key arrived and was handled. Without this, a key that
    // got lost would also leave the bar closed and the test would pass for the wrong reason.
    ASSERT_TRUE(run_until([&] { return m_harness->call("return ownFind;") == nlohmann::json(1); }, 10s));
    // Gives a bar that opens late the time to show itself, since its absence cannot be waited for.
    run_for(500ms);
    EXPECT_FALSE(find_bar().is_open()) << "the window took a key that the page handled";
    // Keys the page leaves alone are still the window's.
    press("F3");
    EXPECT_TRUE(run_until([&] { return find_bar().is_open(); }, 10s));
}

TEST_F(BrowserKeysWindow, ReloadAsksAPageWithUnsavedWorkFirst)
{
    m_server.answer("/draft", html_page(R"(<!doctype html><title>draft</title>
        <textarea id="draft" style="width: 400px; height: 200px"></textarea>
        <script>addEventListener("beforeunload", (event) => { event.preventDefault(); event.returnValue = ""; });</script>)"));
    start();
    load("/draft");
    // Puts the keyboard in the text area. Browser engines may also skip the beforeunload question
    // on a page the user has not touched, so the click and the typing are part of the set-up.
    ASSERT_TRUE(m_harness->click_element("draft"));
    type("texto");
    run_for(300ms);
    struct Question {
        // How often the page asked, and the answer it gets. The handler reads `leave` at the
        // moment of the question, so the test can change the answer between two reloads.
        int asked { 0 };
        bool leave { false };
    } question;
    g_signal_connect(m_harness->view(), "script-dialog", G_CALLBACK(+[](WebKitWebView*, WebKitScriptDialog* dialog, gpointer data) -> gboolean {
        auto& q = *static_cast<Question*>(data);
        // Other kinds of script dialog are left to the default handling. Returning TRUE further
        // down means this one has been answered and no dialog is shown.
        if (webkit_script_dialog_get_dialog_type(dialog) != WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM)
            return FALSE;
        ++q.asked;
        webkit_script_dialog_confirm_set_confirmed(dialog, q.leave);
        return TRUE;
    }), &question);

    auto const requested = requests_for("/draft");
    auto const typed = m_harness->call("return document.getElementById('draft').value;");
    // Only some text is required, not exactly "texto". What matters is that the same value is
    // still there after the user has chosen to stay.
    ASSERT_TRUE(typed && typed->is_string() && !typed->get<std::string>().empty()) << "nothing was typed";
    press("F5");
    ASSERT_TRUE(run_until([&] { return question.asked == 1; }, 10s)) << "the page was not asked before reloading";
    // A reload that went ahead despite the answer would reach the server within this second and
    // raise the count.
    run_for(1s);
    EXPECT_EQ(requests_for("/draft"), requested) << "reloaded although the user stayed";
    EXPECT_EQ(m_harness->call("return document.getElementById('draft').value;"), typed);

    question.leave = true;
    press("ctrl+shift+r");
    EXPECT_TRUE(run_until([&] { return requests_for("/draft") == requested + 1; }, 10s)) << "not reloaded after \"leave\"";
    // One question for each of the two reloads: the second is asked again even though the first
    // was answered.
    EXPECT_EQ(question.asked, 2);
}

TEST_F(BrowserKeysWindow, ReloadOnTheErrorPageIsItsRetry)
{
    m_server.answer("/gateway", { "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n" });
    start();
    auto const url = m_server.url(ADMITTED_LOOPBACK, "/gateway");
    // Reads the heading of the error page. While one page gives way to another the call may fail
    // or find no such element; both compare unequal, so run_until keeps trying.
    auto const shows_error = [&] {
        return m_harness->call("const e = document.getElementById('title'); return e ? e.textContent : null;", 2000ms)
            == nlohmann::json("O serviço não respondeu como esperado.");
    };

    for (auto const* keys : { "F5", "ctrl+F5", "ctrl+r" }) {
        SCOPED_TRACE(keys);
        // The round before left the working page at this path, so the failing answer is put back
        // for each key.
        m_server.answer("/gateway", { "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n" });
        webkit_web_view_load_uri(m_harness->view(), url.c_str());
        ASSERT_TRUE(run_until(shows_error, 20s));
        ASSERT_TRUE(run_until([&] { return !webkit_web_view_is_loading(m_harness->view()); }, 10s));
        focus_page();
        // Swapped only once the error page stands still. The new text can then appear only through
        // a request made by the key pressed next.
        m_server.answer("/gateway", html_page(R"(<!doctype html><p id="mark">the service again</p>)"));
        press(keys);
        EXPECT_TRUE(run_until([&] {
            return m_harness->call("const e = document.getElementById('mark'); return e ? e.textContent : null;", 2000ms)
                == nlohmann::json("the service again");
        }, 20s)) << "the error page's reload did not bring the page";
        // The page comes back under the address that had failed, not under one belonging to the
        // error page.
        EXPECT_EQ(view_uri(*m_harness), url);
    }
}

struct HistoryCase {
    char const* name;
    // Either an xdotool key name or "button" followed by a number, as the test's `act` reads it.
    char const* back;
    char const* forward;
};

std::ostream& operator<<(std::ostream& out, HistoryCase const& c) { return out << c.name; }

class History : public BrowserKeysWindow, public ::testing::WithParamInterface<HistoryCase> { };

TEST_P(History, GoesBackAndForwardAndNeverToTheStartPage)
{
    auto const& c = GetParam();
    auto const act = [&](char const* how) {
        // "button8" is cut after its six letters and becomes click(8); anything else is pressed as
        // a key. X uses buttons 8 and 9 for back and forward.
        if (std::string_view(how).starts_with("button"))
            click(std::stoi(std::string(how).substr(6)));
        else
            press(how);
    };
    // The start page leaves for the login page as it does for a user.
    start(false);
    load("/other");
    load("/long");
    auto const other_url = m_server.url(ADMITTED_LOOPBACK, "/other");
    auto const long_url = m_server.url(ADMITTED_LOOPBACK, "/long");

    // Both pages have been loaded once already, so a Started for them counts only from this index
    // on. It is taken again before going forward.
    auto from = m_harness->loads().size();
    act(c.back);
    ASSERT_TRUE(run_until([&] { return view_uri(*m_harness) == other_url; }, 20s)) << view_uri(*m_harness);
    // The page reached was told to the page-load guard like any other.
    EXPECT_TRUE(m_harness->wait_for_load(PageLoadEvent::Started, other_url, 10s, from));
    ASSERT_TRUE(run_until([&] { return !webkit_web_view_is_loading(m_harness->view()); }, 10s));

    from = m_harness->loads().size();
    focus_page();
    act(c.forward);
    ASSERT_TRUE(run_until([&] { return view_uri(*m_harness) == long_url; }, 20s)) << view_uri(*m_harness);
    EXPECT_TRUE(m_harness->wait_for_load(PageLoadEvent::Started, long_url, 10s, from));
    ASSERT_TRUE(run_until([&] { return !webkit_web_view_is_loading(m_harness->view()); }, 10s));

    // Back as far as it goes: the oldest page of the service, never the
    // start page, which may still stand behind it (when the page it left
    // for failed, the error page took an entry of its own).
    std::string oldest;
    auto* list = webkit_web_view_get_back_forward_list(m_harness->view());
    GList* back = webkit_back_forward_list_get_back_list(list);
    for (GList* item = back; item; item = item->next) {
        std::string const url = webkit_back_forward_list_item_get_uri(WEBKIT_BACK_FORWARD_LIST_ITEM(item->data));
        if (!url.starts_with("app://"))
            oldest = url;
    }
    g_list_free(back);
    ASSERT_FALSE(oldest.empty());
    from = m_harness->loads().size();
    // More steps than the service's own pages need: /other and the login page are two back from
    // /long. The rest push against the end of the history.
    for (int i = 0; i < 4; ++i) {
        focus_page();
        act(c.back);
        // The result is not checked. Once the oldest page is reached no load begins, the two
        // seconds run out, and the loop goes on to the next try.
        run_until([&] { return webkit_web_view_is_loading(m_harness->view()); }, 2s);
        run_until([&] { return !webkit_web_view_is_loading(m_harness->view()); }, 10s);
    }
    EXPECT_EQ(view_uri(*m_harness), oldest);
    // The final address would not show a start page that was visited briefly and left again, so
    // the notifications since the first of these steps are checked too.
    for (auto i = from; i < m_harness->loads().size(); ++i)
        EXPECT_FALSE(m_harness->loads()[i].url.starts_with("app://")) << "went back to " << m_harness->loads()[i].url;
}

INSTANTIATE_TEST_SUITE_P(Ways, History, testing::Values(
    HistoryCase { "Keys", "alt+Left", "alt+Right" },
    HistoryCase { "MouseButtons", "button8", "button9" }),
    [](auto const& test) { return std::string(test.param.name); });

TEST_F(BrowserKeysWindow, ZoomKeysAndTheWheelLeaveTheZoomAsItIs)
{
    start();
    load("/long");
    // The listener notes for each wheel event whether Ctrl was down. The width is kept for the
    // end, because zooming a page changes how many CSS pixels fit the window.
    auto const width = m_harness->call("window.wheels = []; addEventListener('wheel', (e) => wheels.push(e.ctrlKey)); return innerWidth;");
    for (auto const* keys : { "ctrl+plus", "ctrl+equal", "ctrl+minus", "ctrl+0", "ctrl+KP_Add", "ctrl+KP_Subtract", "ctrl+KP_0" }) {
        SCOPED_TRACE(keys);
        press(keys);
        run_for(150ms);
        EXPECT_EQ(webkit_web_view_get_zoom_level(m_harness->view()), 1.0);
    }
    // X reports the wheel as buttons: 4 is up and 5 is down. Both directions are tried, as zooming
    // in and out could be handled apart.
    for (int button : { 4, 5, 4 }) {
        SCOPED_TRACE(button);
        click(button, { "ctrl" });
        run_for(150ms);
        EXPECT_EQ(webkit_web_view_get_zoom_level(m_harness->view()), 1.0);
    }
    // The wheel with Ctrl held reached the page, so it is the engine that
    // left the zoom alone.
    EXPECT_TRUE(run_until([&] { return m_harness->call("return wheels;") == nlohmann::json { true, true, true }; }, 5s))
        << m_harness->call("return wheels;").value_or(nullptr).dump();
    EXPECT_EQ(m_harness->call("return innerWidth;"), width);
    // Assumes a display with a scale factor of 1, where a ratio other than 1 would mean that the
    // page had been zoomed.
    EXPECT_EQ(m_harness->call("return devicePixelRatio;"), nlohmann::json(1));
}

// The actions of the engine's context menu over a link and an image, as the
// menu is about to be shown: the test's own handler runs after the window's.
struct MenuSeen {
    std::vector<WebKitContextMenuAction> actions;
    // A separator at an end of the menu or beside another.
    bool stray_separator { false };
    // Goes up with each menu, so a test can tell a new menu from the one recorded before it.
    int shown { 0 };
};

gboolean record_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*, gpointer data)
{
    auto& seen = *static_cast<MenuSeen*>(data);
    // Each menu replaces what was recorded for the last one; only the `shown` count carries over.
    seen.actions.clear();
    seen.stray_separator = false;
    // Starts as if a separator had just passed, so one at the very top counts as stray. Link,
    // separator, separator, copy is caught at the second separator.
    bool after_separator = true;
    for (GList* item = webkit_context_menu_get_items(menu); item; item = item->next) {
        auto* entry = WEBKIT_CONTEXT_MENU_ITEM(item->data);
        bool const separator = webkit_context_menu_item_is_separator(entry);
        seen.stray_separator |= separator && after_separator;
        after_separator = separator;
        seen.actions.push_back(webkit_context_menu_item_get_stock_action(entry));
    }
    // If the last entry was a separator, the flag is still set here. An empty menu leaves it set
    // as well, from its starting value, and is not counted as stray.
    seen.stray_separator |= after_separator && !seen.actions.empty();
    ++seen.shown;
    // Handled, so WebKit does not put the menu on screen and the next right click meets no open
    // popup.
    return TRUE;
}

bool has(std::vector<WebKitContextMenuAction> const& actions, WebKitContextMenuAction action)
{
    return std::find(actions.begin(), actions.end(), action) != actions.end();
}

TEST_F(BrowserKeysWindow, TheContextMenuOpensNoSecondWindowAndInspectsOnlyWithTheTools)
{
    // A 1x1 PNG.
    static constexpr unsigned char PNG[] = { 0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49,
        0x48, 0x44, 0x52, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x06, 0x00, 0x00, 0x00, 0x1f, 0x15, 0xc4,
        0x89, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x44, 0x41, 0x54, 0x78, 0x9c, 0x63, 0xf8, 0xcf, 0xc0, 0xf0, 0x1f, 0x00, 0x05,
        0x00, 0x01, 0xff, 0x89, 0x99, 0x3d, 0x1d, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82 };
    // The length is passed along because the image contains zero bytes; a string made from the
    // pointer alone would end at the first of them.
    m_server.answer("/dot.png", { "HTTP/1.1 200 OK\r\nContent-Type: image/png\r\nContent-Length: " + std::to_string(sizeof PNG)
                                  + "\r\nConnection: close\r\n\r\n" + std::string(reinterpret_cast<char const*>(PNG), sizeof PNG) });
    m_server.answer("/menu", html_page(R"(<!doctype html><title>menu</title>
        <a id="link" href="/other" style="display: block; font-size: 40px">a link</a>
        <img id="image" src="/dot.png" style="display: block; width: 120px; height: 120px">)"));
    start();
    load("/menu");
    MenuSeen seen;
    // Handlers run in the order they were connected, so this one sees the menu after the window
    // has changed it. That also needs the window's handler to let the signal go on.
    g_signal_connect(m_harness->view(), "context-menu", G_CALLBACK(record_menu), &seen);

    auto const right_click = [&](char const* id) {
        // Waiting for a count above this one makes sure the checks read the menu of this click and
        // not the one before. The ASSERTs leave only the lambda, not the test.
        auto const before = seen.shown;
        ASSERT_TRUE(m_harness->click_element(id, 3)) << "no right click on #" << id;
        ASSERT_TRUE(run_until([&] { return seen.shown > before; }, 10s)) << "no menu over #" << id;
    };

    right_click("link");
    EXPECT_TRUE(has(seen.actions, WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK)) << "the link can still be opened in the window";
    EXPECT_TRUE(has(seen.actions, WEBKIT_CONTEXT_MENU_ACTION_COPY_LINK_TO_CLIPBOARD));
    EXPECT_FALSE(has(seen.actions, WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK_IN_NEW_WINDOW));
    EXPECT_FALSE(has(seen.actions, WEBKIT_CONTEXT_MENU_ACTION_INSPECT_ELEMENT));
    // Taking entries out of a menu can leave their separators behind, at an end or side by side.
    EXPECT_FALSE(seen.stray_separator);

    right_click("image");
    EXPECT_TRUE(has(seen.actions, WEBKIT_CONTEXT_MENU_ACTION_COPY_IMAGE_TO_CLIPBOARD));
    EXPECT_FALSE(has(seen.actions, WEBKIT_CONTEXT_MENU_ACTION_OPEN_IMAGE_IN_NEW_WINDOW));
    EXPECT_FALSE(has(seen.actions, WEBKIT_CONTEXT_MENU_ACTION_INSPECT_ELEMENT));
    EXPECT_FALSE(seen.stray_separator);

    // With the developer tools on, the inspector is there, and still no
    // second window.
    webkit_settings_set_enable_developer_extras(webkit_web_view_get_settings(m_harness->view()), TRUE);
    // The recorded actions change only when a menu is built, so the new setting shows up only
    // after another click.
    right_click("link");
    EXPECT_TRUE(has(seen.actions, WEBKIT_CONTEXT_MENU_ACTION_INSPECT_ELEMENT));
    EXPECT_FALSE(has(seen.actions, WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK_IN_NEW_WINDOW));
}

}
}
