// Links to other sites in the real window: a user's click or the context
// menu's "Open Link" (real X events) hands the address to the desktop's
// handler for the scheme, here a recording handler registered in the test's
// own XDG folders the way a browser or a mail program registers itself; the
// window stays where it was and the other site hears nothing from it. A
// link of the service opens in the window either way. Script without a
// gesture, and any scheme but http, https and mailto, never reach the
// handler.

#include "loopback_server.hpp"
#include "window_harness.hpp"

#include "lib.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sys/stat.h>

namespace mirtelo::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::string read_all(fs::path const& path)
{
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_file(fs::path const& path, std::string const& content)
{
    fs::create_directories(path.parent_path());
    std::ofstream(path) << content;
}

// What the desktop's handler receives, if anything; InWindow: nothing, and
// the window opens the service's page instead.
enum class Handed { Nothing, OtherSite, MailAddress, InWindow };

// How the user opens the link: a left click, "Open Link" in the menu that
// a right click on it brings up, or Enter on the link when it has the focus.
enum class Way { Click, Menu, Key };

constexpr char const* MAIL_ADDRESS = "mailto:suporte@mirtelo.example?subject=Ajuda";

struct LinkCase {
    char const* name;
    char const* id;        // the element to click, or "" for the page's own script
    Handed handed;
    Way way { Way::Click };
};

std::ostream& operator<<(std::ostream& out, LinkCase const& c) { return out << c.name; }

class ExternalLinks : public testing::TestWithParam<LinkCase> {
protected:
    void SetUp() override
    {
        // A handler for http, https, mailto and a custom scheme that writes down
        // every address it is given, one a line.
        auto const home = fs::path(g_get_home_dir());
        m_record = home / "opened.txt";
        auto const recorder = home / "record-uri";
        write_file(recorder, "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + m_record.string() + "'\n");
        chmod(recorder.c_str(), 0755);
        write_file(fs::path(g_get_user_data_dir()) / "applications" / "recorder.desktop",
            "[Desktop Entry]\nType=Application\nName=Recorder\nExec=" + recorder.string() + " %u\n"
            "MimeType=x-scheme-handler/http;x-scheme-handler/https;x-scheme-handler/mirtelo-test;x-scheme-handler/mailto;\n"
            "NoDisplay=true\n");
        write_file(fs::path(g_get_user_config_dir()) / "mimeapps.list",
            "[Default Applications]\nx-scheme-handler/http=recorder.desktop\n"
            "x-scheme-handler/https=recorder.desktop\nx-scheme-handler/mirtelo-test=recorder.desktop\n"
            "x-scheme-handler/mailto=recorder.desktop\n");

        m_foreign = m_server.url(REFUSED_LOOPBACK, "/elsewhere?from=link");
        m_server.answer("/elsewhere", html_page("<!doctype html><p>another site</p>"));
        m_service_page = m_server.url(ADMITTED_LOOPBACK, "/inbox");
        m_server.answer("/inbox", html_page("<!doctype html><p>the service's inbox</p>"));
        m_server.answer("/links", html_page(R"html(<!doctype html><title>links</title>
            <style>a { display: block; margin: 12px; font-size: 32px; }</style>
            <a id="same" href=")html" + m_foreign + R"html(">same tab</a>
            <a id="blank" target="_blank" href=")html" + m_foreign + R"html(">new tab</a>
            <a id="file" href="file:///etc/hostname">file</a>
            <a id="script" href="javascript:void(document.title = 'ran')">script</a>
            <a id="custom" href="mirtelo-test:hello">custom</a>
            <a id="mail" href=")html" + std::string(MAIL_ADDRESS) + R"html(">mail</a>
            <a id="service" href=")html" + m_service_page + R"html(">inbox</a>
            <script>if (location.hash === "#leave") setTimeout(() => { location.href = ")html" + m_foreign + R"html("; }, 200);</script>)html"));
    }

    fs::path m_record;
    std::string m_foreign;
    std::string m_service_page;
    LoopbackServer m_server;
};

TEST_P(ExternalLinks, OnlyWhatTheUserOpensOfAWebOrMailLinkReachesTheDesktop)
{
    auto const& c = GetParam();
    auto harness = WindowHarness::start(make_page_load_guard(), make_navigation_guard(), make_user_navigation_policy());
    // The start page is held, so the window moves only where the test sends it.
    ASSERT_TRUE(harness->settle_on_start_page(20s));
    auto const held_before = harness->held_moves_to_login();

    auto const url = m_server.url(ADMITTED_LOOPBACK, *c.id ? "/links" : "/links#leave");
    webkit_web_view_load_uri(harness->view(), url.c_str());
    ASSERT_TRUE(harness->wait_for_load(shell::PageLoadEvent::Finished, url, 20s));
    auto const loads_before = harness->loads().size();

    if (c.way == Way::Menu) {
        ASSERT_TRUE(harness->choose_from_context_menu(c.id, WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK))
            << "no \"Open Link\" in the menu over #" << c.id;
    } else if (c.way == Way::Key) {
        gtk_window_present(harness->window());
        gtk_widget_grab_focus(GTK_WIDGET(harness->view()));
        ASSERT_TRUE(run_until([&] { return gtk_window_is_active(harness->window()); }, 10s)) << "the window never got the focus";
        ASSERT_EQ(harness->call("document.getElementById(\"" + std::string(c.id) + "\").focus(); return document.activeElement.id;"),
            nlohmann::json(c.id));
        ASSERT_EQ(run_command({ "xdotool", "key", "--clearmodifiers", "Return" }).exit_status, 0);
    } else if (*c.id) {
        ASSERT_TRUE(harness->click_element(c.id));
    } else {
        // Script alone leaves for another site: the guard sends it to the
        // login page, as before.
        EXPECT_TRUE(run_until([&] { return harness->held_moves_to_login() > held_before; }, 20s))
            << "the scripted move to another site was not sent to the login page";
    }

    if (c.handed == Handed::InWindow) {
        EXPECT_TRUE(harness->wait_for_load(shell::PageLoadEvent::Finished, m_service_page, 20s, loads_before))
            << "the service's own link did not open in the window";
        EXPECT_EQ(read_all(m_record), "") << "an address reached the handler";
    } else if (c.handed != Handed::Nothing) {
        EXPECT_TRUE(run_until([&] { return !read_all(m_record).empty(); }, 10s)) << "nothing reached the handler";
        run_for(500ms);
        EXPECT_EQ(read_all(m_record), (c.handed == Handed::OtherSite ? m_foreign : std::string(MAIL_ADDRESS)) + "\n");
        // Exactly where it was: same address, no load at all.
        EXPECT_STREQ(webkit_web_view_get_uri(harness->view()), url.c_str());
        EXPECT_EQ(harness->loads().size(), loads_before);
    } else {
        run_for(2s);
        EXPECT_EQ(read_all(m_record), "") << "an address reached the handler";
    }
    EXPECT_FALSE(m_server.was_requested(REFUSED_LOOPBACK, "/elsewhere") && c.handed == Handed::OtherSite)
        << "the window itself asked the other site for the page";
}

INSTANTIATE_TEST_SUITE_P(Table, ExternalLinks, testing::Values(
    LinkCase { "SameTab", "same", Handed::OtherSite },
    LinkCase { "TargetBlank", "blank", Handed::OtherSite },
    LinkCase { "MailAddress", "mail", Handed::MailAddress },
    LinkCase { "FileScheme", "file", Handed::Nothing },
    LinkCase { "JavascriptScheme", "script", Handed::Nothing },
    LinkCase { "CustomScheme", "custom", Handed::Nothing },
    LinkCase { "ScriptWithoutGesture", "", Handed::Nothing },
    LinkCase { "ServiceLink", "service", Handed::InWindow },
    LinkCase { "MenuOnSameTab", "same", Handed::OtherSite, Way::Menu },
    LinkCase { "MenuOnTargetBlank", "blank", Handed::OtherSite, Way::Menu },
    LinkCase { "MenuOnMailAddress", "mail", Handed::MailAddress, Way::Menu },
    LinkCase { "MenuOnFileScheme", "file", Handed::Nothing, Way::Menu },
    LinkCase { "MenuOnServiceLink", "service", Handed::InWindow, Way::Menu },
    LinkCase { "EnterOnSameTab", "same", Handed::OtherSite, Way::Key },
    LinkCase { "EnterOnServiceLink", "service", Handed::InWindow, Way::Key }),
    [](auto const& test) { return std::string(test.param.name); });

}
}
