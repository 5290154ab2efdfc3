// What the window does when a page goes wrong, as a user meets it in the
// real window: the page's process killed by PID, a page that never yields
// its thread, a page that wants to keep the user from leaving, a server
// with a certificate nobody trusts, and a gateway that answers an error
// with nothing in it. Pages come from real servers on 127.0.0.1.

#include "loopback_server.hpp"
#include "window_harness.hpp"

#include "lib.hpp"
#include "page_recovery.hpp"

#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>

namespace mirtelo::test {
namespace {

using namespace std::chrono_literals;
using shell::PageLoadEvent;

// The engine's web processes that this test process started, found through
// /proc by parent, at any depth (the sandbox puts a process between).
std::set<pid_t> web_processes()
{
    // Two passes are needed because /proc lists processes in no useful order for walking upwards:
    // the first records every process's name and parent, the second climbs from each candidate.
    std::map<pid_t, pid_t> parent_of;
    std::map<pid_t, std::string> name_of;
    if (DIR* proc = opendir("/proc")) {
        while (auto* entry = readdir(proc)) {
            // Entries such as "self" or ".." give 0 from atoi and are skipped; only numeric names
            // are processes.
            pid_t const pid = static_cast<pid_t>(std::atoi(entry->d_name));
            if (pid <= 0)
                continue;
            // A process may end between readdir and this open. The line then stays empty, no
            // parenthesis is found and the entry is skipped.
            std::ifstream stat("/proc/" + std::string(entry->d_name) + "/stat");
            std::string line;
            std::getline(stat, line);
            // The name stands in parentheses and may contain spaces or parentheses itself, so it
            // runs from the first "(" to the last ")".
            auto const open = line.find('(');
            auto const close = line.rfind(')');
            if (open == std::string::npos || close == std::string::npos)
                continue;
            name_of[pid] = line.substr(open + 1, close - open - 1);
            // After the ")" come a space, the one-letter state, another space and then the
            // parent's PID. In "812 (bash) S 640" the ")" is at index 9, so the number is read
            // from index 13 and gives 640.
            parent_of[pid] = static_cast<pid_t>(std::atoi(line.c_str() + close + 4));
        }
        closedir(proc);
    }
    std::set<pid_t> found;
    for (auto const& [pid, name] : name_of) {
        // The kernel cuts the name in stat to 15 characters, so the last "s" of WebKitWebProcess
        // is missing here; comparing with the full name would match nothing.
        if (!name.starts_with("WebKitWebProces"))
            continue;
        // The climb ends at PID 1, or at 0, which operator[] yields for a parent that was not
        // recorded. The entry it inserts goes into parent_of, not into name_of, which the outer
        // loop is walking.
        for (pid_t up = parent_of[pid]; up > 1; up = parent_of[up]) {
            if (up == getpid()) {
                found.insert(pid);
                break;
            }
        }
    }
    return found;
}

// The processes are looked up again on each call, so a second call reaches the process that
// replaced the one killed before.
void kill_web_processes()
{
    for (auto pid : web_processes())
        kill(pid, SIGKILL);
}

// An empty result means either that the element is absent or that the script gave no answer. The
// id is pasted into the script unescaped, so it must not contain quotes or backslashes.
std::optional<std::string> text_of(WindowHarness& harness, char const* id)
{
    auto text = harness.call(std::string("const e = document.getElementById(\"") + id + "\"); return e ? e.textContent : null;", 5000ms);
    if (!text || !text->is_string())
        return std::nullopt;
    return text->get<std::string>();
}

testing::AssertionResult shows(WindowHarness& harness, char const* id, std::string_view text, std::chrono::milliseconds timeout = 20000ms)
{
    // An empty optional equals no text, so a page still loading or an element not there yet just
    // keeps the polling going until the timeout.
    if (run_until([&] { return text_of(harness, id) == text; }, timeout))
        return testing::AssertionSuccess();
    // Reached only after the timeout: the page's visible text and address go into the failure
    // message, so a log shows what was on screen instead.
    auto body = harness.call("return document.body ? document.body.innerText : null;", 5000ms);
    auto const* uri = webkit_web_view_get_uri(harness.view());
    return testing::AssertionFailure() << "#" << id << " never read \"" << text << "\"; the window shows "
        << (uri ? uri : "nothing") << " with " << (body ? body->dump() : "no readable page");
}

// Writes the window id in the form that wmctrl is given with -i: 4194307 becomes "0x400003".
std::string hex_xid(unsigned long xid)
{
    char text[32];
    std::snprintf(text, sizeof text, "0x%lx", xid);
    return text;
}

std::string view_uri(WindowHarness& harness)
{
    auto const* uri = webkit_web_view_get_uri(harness.view());
    return uri ? uri : "";
}

// The visible info bar in the window, if any; its message and buttons.
GtkInfoBar* visible_info_bar(GtkWidget* widget)
{
    // An info bar ends the descent either way. A hidden one counts as none, and the search goes on
    // with its siblings in the caller's loop.
    if (GTK_IS_INFO_BAR(widget))
        return gtk_widget_get_visible(widget) ? GTK_INFO_BAR(widget) : nullptr;
    if (!GTK_IS_CONTAINER(widget))
        return nullptr;
    GtkInfoBar* found = nullptr;
    // GTK hands over a new list whose widgets still belong to the container, so only the list is
    // freed. The returned bar is likewise borrowed and lasts only as long as the window keeps it.
    GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
    for (GList* item = children; item && !found; item = item->next)
        found = visible_info_bar(GTK_WIDGET(item->data));
    g_list_free(children);
    return found;
}

// Collects label texts depth first, each followed by "|", so words of neighbouring labels cannot
// run together into a false match: labels "A" and "B" give "A|B|". Labels inside buttons are
// included.
std::string labels_in(GtkWidget* widget)
{
    std::string text;
    if (GTK_IS_LABEL(widget))
        text += std::string(gtk_label_get_text(GTK_LABEL(widget))) + "|";
    if (GTK_IS_CONTAINER(widget)) {
        GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
        for (GList* item = children; item; item = item->next)
            text += labels_in(GTK_WIDGET(item->data));
        g_list_free(children);
    }
    return text;
}

GtkButton* button_labelled(GtkWidget* widget, std::string_view label)
{
    // The whole label must match. A button without a label text, or with another one, is not the
    // end of the search: GtkButton is itself a container, so its children are visited next.
    if (GTK_IS_BUTTON(widget)) {
        auto const* text = gtk_button_get_label(GTK_BUTTON(widget));
        if (text && label == text)
            return GTK_BUTTON(widget);
    }
    if (!GTK_IS_CONTAINER(widget))
        return nullptr;
    GtkButton* found = nullptr;
    GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
    for (GList* item = children; item && !found; item = item->next)
        found = button_labelled(GTK_WIDGET(item->data), label);
    g_list_free(children);
    return found;
}

class PageFailures : public ::testing::Test {
protected:
    void start()
    {
        m_harness = WindowHarness::start(make_page_load_guard(), make_navigation_guard(), make_user_navigation_policy());
        // The start page would leave for the login page on its own and race
        // the test's page; it is held, and nothing here needs the login page.
        ASSERT_TRUE(m_harness->settle_on_start_page(20s));
    }

    // Loads a page of the server and waits until it has loaded.
    std::size_t load(std::string const& path)
    {
        auto const url = m_server.url(ADMITTED_LOOPBACK, path);
        // The number of loads recorded so far marks where to look from; otherwise an earlier
        // finished load of the same address would satisfy the wait at once.
        auto const from = m_harness->loads().size();
        webkit_web_view_load_uri(m_harness->view(), url.c_str());
        auto finished = m_harness->wait_for_load(PageLoadEvent::Finished, url, 20s, from);
        // EXPECT rather than ASSERT, because gtest's ASSERT macros return without a value and this
        // method returns one. After a failure the caller gets the starting index instead.
        EXPECT_TRUE(finished) << "never loaded " << url;
        return finished.value_or(from);
    }

    // Members are destroyed in reverse order, so the window goes before the server that its pages
    // talk to.
    LoopbackServer m_server;
    std::unique_ptr<WindowHarness> m_harness;
};

// Covers both answers to a dead web process: the first death is followed by a reload nobody asked
// for, the second, right after it, by the error page, from which only the click on "retry" loads
// the address again.
TEST_F(PageFailures, AKilledPageComesBackByItselfAndASecondDeathSoonAfterShowsTheRetry)
{
    m_server.answer("/work", html_page(R"(<!doctype html><title>work</title><p id="mark">the user's work</p>)"));
    start();
    auto const url = m_server.url(ADMITTED_LOOPBACK, "/work");
    load("/work");
    ASSERT_TRUE(shows(*m_harness, "mark", "the user's work"));

    // Without a process to kill the steps below would wait for a reload that nothing causes, so
    // this fails early with the real reason.
    ASSERT_FALSE(web_processes().empty()) << "no web process found to kill";
    // Taken before the kill, so that the load made by load() above cannot pass for the recovery.
    auto from = m_harness->loads().size();
    kill_web_processes();
    ASSERT_TRUE(m_harness->wait_for_load(PageLoadEvent::Finished, url, 20s, from)) << "the page never came back";
    EXPECT_TRUE(shows(*m_harness, "mark", "the user's work"));

    // Dies again at once: no reload loop, the error page and its retry.
    kill_web_processes();
    EXPECT_TRUE(shows(*m_harness, "title", "A página parou de funcionar.")) << "no error page after the second death";
    EXPECT_EQ(view_uri(*m_harness), url) << "the error page must stand under the page's own address";

    // Counted afresh: the loads before this point include finished ones of the same address, which
    // must not pass for the retry.
    from = m_harness->loads().size();
    ASSERT_TRUE(m_harness->click_element("retry"));
    ASSERT_TRUE(m_harness->wait_for_load(PageLoadEvent::Finished, url, 20s, from)) << "the retry loaded nothing";
    EXPECT_TRUE(shows(*m_harness, "mark", "the user's work"));
}

TEST_F(PageFailures, AHungPageIsReportedAndReloadBringsItBack)
{
    m_server.answer("/stuck", html_page(R"(<!doctype html><title>stuck</title><p id="mark">busy</p>
        <script>addEventListener("load", () => setTimeout(() => { for (;;) {} }, 100));</script>)"));
    start();
    load("/stuck");
    // A user clicks on the frozen page; the engine notices that nobody
    // answers.
    run_for(500ms);
    auto const area = client_area_on_screen(m_harness->window());
    gtk_window_present(m_harness->window());
    gtk_widget_grab_focus(GTK_WIDGET(m_harness->view()));
    move_pointer(area.x + 200, area.y + 200);
    run_command({ "xdotool", "click", "1" });
    run_command({ "xdotool", "key", "space" });

    GtkInfoBar* bar = nullptr;
    ASSERT_TRUE(run_until([&] { return (bar = visible_info_bar(GTK_WIDGET(m_harness->window()))) != nullptr; }, 30s))
        << "the user was never told that the page does not answer";
    auto const words = labels_in(GTK_WIDGET(bar));
    EXPECT_NE(words.find("Esta página não está respondendo."), std::string::npos) << words;

    // The server works again; "reload" ends the stuck process and brings
    // the page back in a fresh one.
    m_server.answer("/stuck", html_page(R"(<!doctype html><title>back</title><p id="mark">back</p>)"));
    auto* reload = button_labelled(GTK_WIDGET(bar), "Recarregar");
    ASSERT_NE(reload, nullptr);
    ASSERT_NE(button_labelled(GTK_WIDGET(bar), "Aguardar"), nullptr);
    gtk_button_clicked(reload);
    EXPECT_TRUE(shows(*m_harness, "mark", "back", 30s));
    EXPECT_TRUE(run_until([&] { return visible_info_bar(GTK_WIDGET(m_harness->window())) == nullptr; }, 5s));
}

// beforeunload asks only once the user has done something on the page.
constexpr char const* UNSAVED_PAGE = R"(<!doctype html><title>draft</title>
    <textarea id="draft" style="width: 400px; height: 200px"></textarea>
    <script>addEventListener("beforeunload", (event) => { event.preventDefault(); event.returnValue = ""; });</script>)";

// One answer to the leave question; leave is both what the dialog is told and which outcome the
// test then expects.
struct CloseCase {
    char const* name;
    bool leave;
};

// Lets gtest print the case's name instead of the bytes of the struct.
std::ostream& operator<<(std::ostream& out, CloseCase const& c) { return out << c.name; }

class ClosingWithUnsavedWork : public PageFailures, public ::testing::WithParamInterface<CloseCase> { };

TEST_P(ClosingWithUnsavedWork, AsksThePageAndDoesWhatTheUserChose)
{
    m_server.answer("/draft", html_page(UNSAVED_PAGE));
    start();
    load("/draft");
    // The click and the typing are the user's activity on the page; without it the engine would
    // not put the question.
    ASSERT_TRUE(m_harness->click_element("draft"));
    run_command({ "xdotool", "type", "--delay", "20", "texto" });
    run_for(300ms);

    // The engine's question, answered the way the user answers it.
    struct Question {
        bool asked { false };
        bool leave { false };
    } question { false, GetParam().leave };
    // The "+" turns the lambda into a plain function pointer, as G_CALLBACK needs. Such a lambda
    // cannot capture, so the answer and the asked flag travel through the data pointer.
    g_signal_connect(m_harness->view(), "script-dialog", G_CALLBACK(+[](WebKitWebView*, WebKitScriptDialog* dialog, gpointer data) -> gboolean {
        auto& q = *static_cast<Question*>(data);
        // Returning FALSE leaves other kinds of dialog to the default handling; TRUE below tells
        // the engine that this one has been dealt with.
        if (webkit_script_dialog_get_dialog_type(dialog) != WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM)
            return FALSE;
        q.asked = true;
        webkit_script_dialog_confirm_set_confirmed(dialog, q.leave);
        return TRUE;
    }), &question);

    auto const xid = m_harness->xid();
    // wmctrl asks the window manager to close the window, as its close button would, so the
    // application gets the chance to ask the page first.
    auto close = run_command({ "wmctrl", "-i", "-c", hex_xid(xid) });
    ASSERT_EQ(close.exit_status, 0) << close.output;
    ASSERT_TRUE(run_until([&] { return question.asked; }, 10s)) << "the page was not asked before closing";
    if (GetParam().leave) {
        EXPECT_TRUE(run_until([&] { return m_harness->window() == nullptr; }, 10s)) << "the window stayed after \"leave\"";
    } else {
        // Well past the time a silent page gets: the user's "stay" holds.
        run_for(5s);
        EXPECT_NE(m_harness->window(), nullptr) << "the window closed although the user stayed";
    }
}

// The last argument names the cases, so they run as ".../Stay" and ".../Leave" instead of by
// number.
INSTANTIATE_TEST_SUITE_P(Answers, ClosingWithUnsavedWork,
    testing::Values(CloseCase { "Stay", false }, CloseCase { "Leave", true }),
    [](auto const& test) { return std::string(test.param.name); });

// Whether closing asks depends on what the user did on the page that is
// shown, and what was done on an earlier page does not count. The engine
// counts a script that the window runs in a page as a gesture, so nothing
// but the user's input reaches the page whose closing is judged: it is read
// through its title alone.
struct LeavingCase {
    char const* name;
    bool touched;
    bool then_another_page;
    bool asks;
};

std::ostream& operator<<(std::ostream& out, LeavingCase const& c) { return out << c.name; }

class ClosingAPageThatWantsToStay : public PageFailures, public ::testing::WithParamInterface<LeavingCase> { };

TEST_P(ClosingAPageThatWantsToStay, AsksOnlyAfterTheUserDidSomethingOnIt)
{
    auto const& c = GetParam();
    m_server.answer("/draft", html_page(UNSAVED_PAGE));
    m_server.answer("/plain", html_page(R"(<!doctype html><title>plain</title><textarea id="draft"></textarea>)"));
    start();
    load(c.then_another_page ? "/plain" : "/draft");
    std::string const title = c.then_another_page ? "plain" : "draft";
    ASSERT_TRUE(run_until([&] {
        auto const* shown = webkit_web_view_get_title(m_harness->view());
        return shown && shown == title;
    }, 10s)) << "the page never showed its title";
    if (c.touched) {
        ASSERT_TRUE(m_harness->click_element("draft"));
        run_command({ "xdotool", "type", "--delay", "20", "texto" });
        run_for(300ms);
    }
    if (c.then_another_page)
        load("/draft");

    // Connected after the shell's handler: it sees only a question that the
    // shell puts to the user, and leaves.
    bool asked = false;
    g_signal_connect(m_harness->view(), "script-dialog", G_CALLBACK(+[](WebKitWebView*, WebKitScriptDialog* dialog, gpointer data) -> gboolean {
        if (webkit_script_dialog_get_dialog_type(dialog) != WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM)
            return FALSE;
        *static_cast<bool*>(data) = true;
        webkit_script_dialog_confirm_set_confirmed(dialog, TRUE);
        return TRUE;
    }), &asked);

    auto const closed_at = Clock::now();
    auto close = run_command({ "wmctrl", "-i", "-c", hex_xid(m_harness->xid()) });
    ASSERT_EQ(close.exit_status, 0) << close.output;
    ASSERT_TRUE(run_until([&] { return m_harness->window() == nullptr; }, 10s)) << "the window stayed open";
    EXPECT_EQ(asked, c.asks);
    // At once: not after the time that a page gets to answer.
    if (!c.asks) {
        EXPECT_LT(Clock::now() - closed_at, CLOSE_ANSWER_TIMEOUT);
    }
}

INSTANTIATE_TEST_SUITE_P(Pages, ClosingAPageThatWantsToStay, testing::Values(
    LeavingCase { "Untouched", false, false, false },
    LeavingCase { "TouchedOnAnEarlierPage", true, true, false },
    LeavingCase { "Touched", true, false, true }),
    [](auto const& test) { return std::string(test.param.name); });

TEST_F(PageFailures, AHungPageNeverKeepsTheWindowOpen)
{
    // The page asks to keep the user and then blocks its own thread, so its beforeunload handler
    // can never run to give an answer.
    m_server.answer("/stuck", html_page(R"(<!doctype html><title>stuck</title>
        <script>addEventListener("beforeunload", (e) => { e.preventDefault(); e.returnValue = ""; });
        addEventListener("load", () => setTimeout(() => { for (;;) {} }, 100));</script>)"));
    start();
    load("/stuck");
    // Longer than the page's 100 ms delay, so the loop is already running when the close request
    // arrives.
    run_for(500ms);
    auto close = run_command({ "wmctrl", "-i", "-c", hex_xid(m_harness->xid()) });
    ASSERT_EQ(close.exit_status, 0) << close.output;
    EXPECT_TRUE(run_until([&] { return m_harness->window() == nullptr; }, 10s)) << "a hung page kept the window open";
}

TEST_F(PageFailures, AnEmptyErrorResponseShowsTheErrorPageWithAWorkingRetry)
{
    // The two answers differ in what matters here: the 502 has a body of length zero, while the
    // 404 brings its own text, which ends when the connection closes.
    m_server.answer("/gateway", { "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n" });
    m_server.answer("/missing", { "HTTP/1.1 404 Not Found\r\nContent-Type: text/html\r\nConnection: close\r\n\r\n"
                                  "<!doctype html><p id=\"mark\">the service's own 404</p>" });
    start();
    auto const url = m_server.url(ADMITTED_LOOPBACK, "/gateway");
    webkit_web_view_load_uri(m_harness->view(), url.c_str());
    ASSERT_TRUE(shows(*m_harness, "title", "O serviço não respondeu como esperado."));
    EXPECT_EQ(text_of(*m_harness, "detail"), "HTTP 502");
    EXPECT_EQ(view_uri(*m_harness), url);

    // The address stays the same and only the answer changes, so the retry shows the service's
    // page only if it really asks the server again.
    m_server.answer("/gateway", html_page(R"(<!doctype html><p id="mark">the service again</p>)"));
    auto const from = m_harness->loads().size();
    ASSERT_TRUE(m_harness->click_element("retry"));
    ASSERT_TRUE(m_harness->wait_for_load(PageLoadEvent::Finished, url, 20s, from));
    EXPECT_TRUE(shows(*m_harness, "mark", "the service again"));

    // An error page that the service made itself stays as it is.
    load("/missing");
    EXPECT_TRUE(shows(*m_harness, "mark", "the service's own 404"));
    // Leaves time for an error page that would replace the service's page late; its "title"
    // element must still be absent afterwards.
    run_for(500ms);
    EXPECT_EQ(text_of(*m_harness, "title"), std::nullopt);
}


// A file that cannot be opened reads as an empty string, not as an error.
std::string read_all(std::filesystem::path const& path)
{
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST_F(PageFailures, AnUntrustedCertificateSaysTheConnectionIsNotSecureAndSendsNothing)
{
    namespace fs = std::filesystem;
    // The PID in the name keeps test processes running side by side out of each other's folder.
    auto const folder = fs::path(g_get_tmp_dir()) / ("impostor-" + std::to_string(getpid()));
    fs::create_directories(folder);
    // Must outlive argv, which only points into this string.
    std::string const folder_text = folder.string();
    gchar const* argv[] = { MIRTELO_IMPOSTOR, folder_text.c_str(), nullptr };
    GPid impostor = 0;
    GError* error = nullptr;
    ASSERT_TRUE(g_spawn_async(nullptr, const_cast<gchar**>(argv), nullptr, G_SPAWN_DEFAULT, nullptr, nullptr, &impostor, &error))
        << (error ? error->message : "");
    // Stops the server process on every way out of the test, including the early return of a
    // failed ASSERT. It is created only after the spawn has succeeded, so the PID is valid.
    struct Stop {
        GPid pid;
        ~Stop() { kill(pid, SIGTERM); }
    } stop { impostor };
    ASSERT_TRUE(run_until([&] { return fs::exists(folder / "port"); }, 30s)) << "the impostor never listened";
    auto const url = "https://127.0.0.1:" + read_all(folder / "port") + "/login?desktop=1";

    start();
    webkit_web_view_load_uri(m_harness->view(), url.c_str());
    ASSERT_TRUE(shows(*m_harness, "title", "A conexão não é segura."));
    EXPECT_EQ(view_uri(*m_harness), url);
    // A missing detail becomes an empty text, so the search below fails as an ordinary
    // expectation.
    auto const detail = text_of(*m_harness, "detail").value_or("");
    EXPECT_NE(detail.find("autoridade desconhecida"), std::string::npos) << detail;
    // The only way on is the same refusal again: no button lets the
    // certificate through.
    auto const buttons = m_harness->call("return document.querySelectorAll('button, a, input').length;");
    EXPECT_EQ(buttons, nlohmann::json(1));
    // A request sent late would still be written down before the file is read.
    run_for(500ms);
    EXPECT_EQ(read_all(folder / "requests"), "") << "a request reached the impostor";
}

}
}
