// The user's gesture as the page sees it: the engine counts a script that
// the window runs in a page as one, so the client never runs any in a page
// it serves; only the user's own input activates it. The page is read
// through its title alone, since reading it with a script would activate it.

#include "loopback_server.hpp"
#include "window_harness.hpp"

#include "lib.hpp"

#include <gtest/gtest.h>

#include <string>

namespace mirtelo::test {
namespace {

using namespace std::chrono_literals;

// The page notes its activation at its load, after the page token has long
// reached it, and a second later, and again when it is clicked. The button
// fills a known corner of the view, so the pointer needs no script to find it.
constexpr char const* PAGE = R"html(<!doctype html><meta charset="utf-8"><title>Caixa</title>
<style>html, body { margin: 0 } #send { position: fixed; left: 0; top: 0; width: 400px; height: 200px }</style>
<button id="send">Enviar</button>
<script>
const activation = navigator.userActivation;
const seen = [];
const note = (when) => seen.push(when + "=" + activation.hasBeenActive + "/" + activation.isActive);
addEventListener("load", () => {
  note("load");
  setTimeout(() => note("300ms"), 300);
  setTimeout(() => { note("1s"); document.title = "untouched " + seen.join(" "); }, 1000);
});
document.getElementById("send").addEventListener("click", () => {
  note("click");
  document.title = "clicked " + seen.join(" ");
});
</script>)html";

std::string title_of(WebKitWebView* view)
{
    auto const* title = webkit_web_view_get_title(view);
    return title ? title : "";
}

TEST(UserActivation, OnlyTheUsersOwnInputActivatesAPage)
{
    LoopbackServer server;
    server.answer("/caixa", html_page(PAGE));
    auto harness = WindowHarness::start(make_page_load_guard(), make_navigation_guard());
    ASSERT_TRUE(harness->settle_on_start_page(20s));

    auto const url = server.url(ADMITTED_LOOPBACK, "/caixa");
    webkit_web_view_load_uri(harness->view(), url.c_str());
    ASSERT_TRUE(run_until([&] { return title_of(harness->view()).starts_with("untouched"); }, 20s))
        << "the page never noted its activation: " << title_of(harness->view());
    EXPECT_EQ(title_of(harness->view()), "untouched load=false/false 300ms=false/false 1s=false/false")
        << "something other than the user activated the page";

    auto const area = client_area_on_screen(harness->window());
    ASSERT_TRUE(move_pointer(area.x + 200, area.y + 100));
    ASSERT_EQ(run_command({ "xdotool", "click", "1" }).exit_status, 0);
    ASSERT_TRUE(run_until([&] { return title_of(harness->view()).starts_with("clicked"); }, 10s))
        << "the click never reached the page: " << title_of(harness->view());
    EXPECT_EQ(title_of(harness->view()), "clicked load=false/false 300ms=false/false 1s=false/false click=true/true");
}

}
}
