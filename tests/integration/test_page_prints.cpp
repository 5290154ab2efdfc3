// A service page's print() in the real window, against the real engine and
// the toolkit's real print dialog: a page that prints in a loop, the user's
// own click and Ctrl+P, and the window closed while a dialog is up.

#include "window_harness.hpp"

#include "build_settings.hpp"
#include "lib.hpp"

#include <gtest/gtest.h>

#include <cstdio>

namespace mirtelo::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

std::string const SERVICE_PAGE = "https://" + std::string(build::SERVICE_HOST) + "/recibo";

constexpr char const* PRINTING_PAGE = R"html(<!doctype html><meta charset="utf-8"><title>recibo</title>
<style>button { display: block; width: 300px; height: 60px; }</style>
<button id="print" onclick="print()">Imprimir</button>
<script>
window.returned = 0;
window.printLoop = () => { for (let i = 0; i < 30; i++) { print(); ++returned; } return returned; };
</script>)html";

bool is_print_dialog(GtkWindow* window)
{
    return window && std::string_view(G_OBJECT_TYPE_NAME(window)) == "GtkPrintUnixDialog";
}

// Watches for the print dialog from inside the loop it runs, as often as the
// page brings it up: each one is counted and cancelled, as the user's
// Escape does, or, once, held while the window is closed under it.
class PrintDialogs {
public:
    enum class Answer { Cancel, CloseTheWindow };

    PrintDialogs(WindowHarness const& harness, Answer answer)
        : m_window(harness.window())
        , m_xid(harness.xid())
        , m_answer(answer)
    {
        m_watch = g_timeout_add(50, on_tick, this);
    }
    ~PrintDialogs() { g_source_remove(m_watch); }
    PrintDialogs(PrintDialogs const&) = delete;
    PrintDialogs& operator=(PrintDialogs const&) = delete;

    int seen() const { return m_seen; }
    bool all_over_the_window() const { return m_all_over_window; }
    std::optional<Clock::time_point> close_requested() const { return m_close_requested; }

private:
    static gboolean on_tick(gpointer data)
    {
        auto& self = *static_cast<PrintDialogs*>(data);
        auto* dialog = shown_window_of_type(GTK_TYPE_DIALOG);
        if (!is_print_dialog(dialog) || self.m_close_requested)
            return G_SOURCE_CONTINUE;
        ++self.m_seen;
        self.m_all_over_window = self.m_all_over_window && gtk_window_get_transient_for(dialog) == self.m_window;
        if (self.m_answer == Answer::Cancel) {
            gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
            return G_SOURCE_CONTINUE;
        }
        // The window manager's close request, as the title bar's button sends it.
        char xid[32];
        std::snprintf(xid, sizeof xid, "0x%lx", self.m_xid);
        self.m_close_requested = Clock::now();
        run_command({ "wmctrl", "-i", "-c", xid });
        return G_SOURCE_CONTINUE;
    }

    GtkWindow* m_window;
    unsigned long m_xid;
    Answer m_answer;
    guint m_watch { 0 };
    int m_seen { 0 };
    bool m_all_over_window { true };
    std::optional<Clock::time_point> m_close_requested;
};

class PagePrints : public testing::Test {
protected:
    void SetUp() override
    {
        m_harness = WindowHarness::start(make_page_load_guard(), make_navigation_guard(), make_user_navigation_policy());
        ASSERT_TRUE(m_harness->settle_on_start_page(20s));
        auto const from = m_harness->loads().size();
        webkit_web_view_load_alternate_html(m_harness->view(), PRINTING_PAGE, SERVICE_PAGE.c_str(), SERVICE_PAGE.c_str());
        ASSERT_TRUE(m_harness->wait_for_load(shell::PageLoadEvent::Finished, SERVICE_PAGE, 20s, from));
        gtk_window_present(m_harness->window());
        gtk_widget_grab_focus(GTK_WIDGET(m_harness->view()));
        ASSERT_TRUE(run_until([&] { return gtk_window_is_active(m_harness->window()); }, 10s)) << "the window never got the focus";
    }

    // The page's loop, run to its end; the watcher answers every dialog it
    // brings up meanwhile.
    std::optional<json> print_in_a_loop() { return m_harness->call("return printLoop();", 60s); }

    std::unique_ptr<WindowHarness> m_harness;
};

TEST_F(PagePrints, ALoopGetsTwoDialogsAndThenNoneUntilTheUserInteracts)
{
    PrintDialogs dialogs(*m_harness, PrintDialogs::Answer::Cancel);
    EXPECT_EQ(print_in_a_loop(), json(30)) << "the page's loop did not run through";
    EXPECT_EQ(dialogs.seen(), 2);

    // Later, still without the user, the page's print() returns at once.
    EXPECT_EQ(m_harness->call("print(); return 'back';"), json("back"));
    EXPECT_EQ(dialogs.seen(), 2);

    // The user clicks the page's own print button: that print is theirs.
    ASSERT_TRUE(m_harness->click_element("print"));
    EXPECT_TRUE(run_until([&] { return dialogs.seen() == 3; }, 10s)) << "the user's click brought up no dialog";

    // Looping again ends in refusals again; Ctrl+P still gets its dialog.
    EXPECT_EQ(print_in_a_loop(), json(60));
    int const before = dialogs.seen();
    EXPECT_EQ(m_harness->call("print(); return 'back';"), json("back"));
    EXPECT_EQ(dialogs.seen(), before) << "the looping page was honoured again without the user";
    gtk_window_present(m_harness->window());
    auto pressed = run_command({ "xdotool", "key", "--clearmodifiers", "ctrl+p" });
    ASSERT_EQ(pressed.exit_status, 0) << pressed.output;
    EXPECT_TRUE(run_until([&] { return dialogs.seen() == before + 1; }, 10s)) << "Ctrl+P was refused";
    EXPECT_TRUE(dialogs.all_over_the_window());
}

TEST_F(PagePrints, ClosingTheWindowWithTheDialogUpEndsItWithinTwoSeconds)
{
    PrintDialogs dialogs(*m_harness, PrintDialogs::Answer::CloseTheWindow);
    webkit_web_view_evaluate_javascript(m_harness->view(), "setTimeout(printLoop)", -1, nullptr, nullptr, nullptr, nullptr, nullptr);
    ASSERT_TRUE(run_until([&] { return m_harness->window() == nullptr; }, 20s))
        << (dialogs.seen() ? "the window stayed open under the print dialog" : "no print dialog came up");
    ASSERT_TRUE(dialogs.close_requested());
    EXPECT_LE(Clock::now() - *dialogs.close_requested(), 2s);
    EXPECT_EQ(dialogs.seen(), 1);
    // The dialog went with the window.
    EXPECT_FALSE(is_print_dialog(shown_window_of_type(GTK_TYPE_DIALOG)));
}

}
}
