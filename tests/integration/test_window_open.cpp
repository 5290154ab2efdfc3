// A service page that opens another of its pages in a new window (a
// "compose" button calling window.open, a target=_blank link), clicked with
// the real pointer. The window stays one window: the new page opens in it
// as the calling page's own navigation, so the calling page's beforeunload
// rule holds as for any other. A page with nothing the user typed is left
// at once, and going back finds it again; a page that asks (a draft the
// user wrote) puts its question first, and the user who stays keeps the page
// and what they typed, with nothing asked of the server.

#include "loopback_server.hpp"
#include "window_harness.hpp"

#include "lib.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace mirtelo::test {
namespace {

using namespace std::chrono_literals;
using shell::PageLoadEvent;

constexpr char const* INBOX = R"html(<!doctype html><meta charset="utf-8"><title>inbox</title>
    <style>textarea, button, a { display: block; margin: 16px; font-size: 28px; }</style>
    <textarea id="draft" style="width: 400px; height: 120px"></textarea>
    <button id="compose" onclick="window.opened = String(window.open('/compose'))">Escrever</button>
    <a id="blank" target="_blank" href="/compose">Escrever (link)</a>
    <script>
    window.marker = Math.random();
    addEventListener("beforeunload", (event) => {
        if (document.getElementById("draft").value) {
            event.preventDefault();
            event.returnValue = "";
        }
    });
    </script>)html";

// The user's answer to the page's question, if it comes.
enum class Answer { Leave, Stay };

struct OpenCase {
    char const* name;
    char const* id; // what the user clicks
    bool typed;     // whether the user wrote a draft first
    Answer answer;
    bool asked;
    bool opens;
};

std::ostream& operator<<(std::ostream& out, OpenCase const& c) { return out << c.name; }

struct Question {
    int asked { 0 };
    Answer answer { Answer::Stay };
};

gboolean answer_question(WebKitWebView*, WebKitScriptDialog* dialog, gpointer data)
{
    if (webkit_script_dialog_get_dialog_type(dialog) != WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM)
        return FALSE;
    auto& question = *static_cast<Question*>(data);
    ++question.asked;
    webkit_script_dialog_confirm_set_confirmed(dialog, question.answer == Answer::Leave);
    return TRUE;
}

class WindowOpen : public testing::TestWithParam<OpenCase> {
protected:
    void SetUp() override
    {
        m_server.answer("/inbox", html_page(INBOX));
        m_server.answer("/compose", html_page(R"(<!doctype html><title>compose</title><p id="composing">nova mensagem</p>)"));
    }

    std::size_t requests_for(std::string_view path) const
    {
        auto const all = m_server.requests();
        return static_cast<std::size_t>(std::count(all.begin(), all.end(), std::string(ADMITTED_LOOPBACK) + " " + std::string(path)));
    }

    LoopbackServer m_server;
};

TEST_P(WindowOpen, OpensInTheOneWindowAndNeverLosesTheCallingPageInSilence)
{
    auto const& c = GetParam();
    auto harness = WindowHarness::start(make_page_load_guard(), make_navigation_guard(), make_user_navigation_policy());
    ASSERT_TRUE(harness->settle_on_start_page(20s));
    auto const inbox = m_server.url(ADMITTED_LOOPBACK, "/inbox");
    auto const compose = m_server.url(ADMITTED_LOOPBACK, "/compose");
    ASSERT_TRUE(harness->open_and_settle(inbox));
    auto const marker = harness->call("return window.marker;");
    ASSERT_TRUE(marker && marker->is_number());

    Question question { 0, c.answer };
    g_signal_connect(harness->view(), "script-dialog", G_CALLBACK(answer_question), &question);
    std::optional<nlohmann::json> draft;
    gtk_window_present(harness->window());
    gtk_widget_grab_focus(GTK_WIDGET(harness->view()));
    ASSERT_TRUE(run_until([&] { return gtk_window_is_active(harness->window()); }, 10s)) << "the window never got the focus";
    if (c.typed) {
        ASSERT_TRUE(harness->click_element("draft"));
        ASSERT_EQ(run_command({ "xdotool", "type", "--delay", "40", "rascunho" }).exit_status, 0);
        ASSERT_TRUE(run_until([&] {
            draft = harness->call("return document.getElementById('draft').value;", 2000ms);
            return draft && draft->is_string() && draft->get<std::string>().ends_with("unho");
        }, 10s)) << "the draft was never typed";
    }
    auto const loads_before = harness->loads().size();
    ASSERT_TRUE(harness->click_element(c.id));

    if (c.opens) {
        ASSERT_TRUE(harness->wait_for_load(PageLoadEvent::Finished, compose, 20s, loads_before)) << "the new page did not open";
        EXPECT_EQ(harness->call("return document.getElementById('composing') !== null;"), nlohmann::json(true));
        EXPECT_EQ(question.asked, c.asked ? 1 : 0);
        // One window: the calling page is the entry behind it.
        ASSERT_TRUE(webkit_web_view_can_go_back(harness->view()));
        auto const back_from = harness->loads().size();
        webkit_web_view_go_back(harness->view());
        EXPECT_TRUE(harness->wait_for_load(PageLoadEvent::Finished, inbox, 20s, back_from)) << "going back did not find the calling page";
    } else {
        ASSERT_TRUE(run_until([&] { return question.asked == 1; }, 10s)) << "the page with a draft was not asked";
        // The page went on from window.open, which opened nothing for it.
        EXPECT_TRUE(run_until([&] {
            return c.id != std::string_view("compose") || harness->call("return window.opened;", 2000ms) == nlohmann::json("null");
        }, 10s));
        EXPECT_EQ(harness->call("return window.marker;"), marker);
        EXPECT_EQ(harness->call("return document.getElementById('draft').value;"), draft);
        // The view itself goes on naming the address it was asked for,
        // which never loaded: the page is what tells where the user is.
        EXPECT_EQ(harness->call("return location.href;"), nlohmann::json(inbox));
        EXPECT_EQ(harness->loads().size(), loads_before);
        EXPECT_EQ(requests_for("/compose"), 0u) << "the server was asked for the page the user did not go to";
    }
}

INSTANTIATE_TEST_SUITE_P(Table, WindowOpen, testing::Values(
    OpenCase { "NothingTypedOpensAtOnce", "compose", false, Answer::Stay, false, true },
    OpenCase { "DraftAsksAndTheUserStays", "compose", true, Answer::Stay, true, false },
    OpenCase { "DraftAsksAndTheUserLeaves", "compose", true, Answer::Leave, true, true },
    OpenCase { "TargetBlankNothingTyped", "blank", false, Answer::Stay, false, true },
    OpenCase { "TargetBlankDraftAsksAndTheUserStays", "blank", true, Answer::Stay, true, false }),
    [](auto const& test) { return std::string(test.param.name); });

}
}
