// The window `main` as the window manager and the user meet it: its title
// and icon, maximized at start, its restored and minimum sizes, its colour
// before the page paints, and the keyboard zoom shortcuts.

#include "window_harness.hpp"

#include "config.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

namespace mirtelo::test {
namespace {

using namespace std::chrono_literals;

std::string test_name() { return ::testing::UnitTest::GetInstance()->current_test_info()->name(); }

std::string hex_xid(unsigned long xid)
{
    char text[32];
    std::snprintf(text, sizeof text, "0x%lx", xid);
    return text;
}

bool has(std::vector<std::string> const& names, std::string_view name)
{
    return std::find(names.begin(), names.end(), name) != names.end();
}

bool is_maximized(unsigned long xid)
{
    auto state = x_atom_property(xid, "_NET_WM_STATE");
    return has(state, "_NET_WM_STATE_MAXIMIZED_VERT") && has(state, "_NET_WM_STATE_MAXIMIZED_HORZ");
}

TEST(Window, CarriesTheTitleAndTheCompiledInIcon)
{
    auto harness = WindowHarness::start();
    ASSERT_TRUE(run_until([&] { return harness->xid() != 0 && !x_cardinal_property(harness->xid(), "_NET_WM_ICON").empty(); }, 20s));
    auto const xid = harness->xid();

    EXPECT_EQ(x_utf8_property(xid, "_NET_WM_NAME"), "Mirtelo");
    EXPECT_STREQ(gtk_window_get_title(harness->window()), "Mirtelo");

    // _NET_WM_ICON: width, height, then one ARGB value a pixel (straight
    // alpha), possibly several images in a row.
    auto const icon = default_window_icon();
    ASSERT_EQ(icon.width, 32u);
    ASSERT_EQ(icon.height, 32u);
    auto const property = x_cardinal_property(xid, "_NET_WM_ICON");
    std::vector<unsigned long> pixels;
    for (std::size_t at = 0; at + 2 <= property.size();) {
        auto const width = property[at];
        auto const height = property[at + 1];
        auto const begin = property.begin() + static_cast<std::ptrdiff_t>(at + 2);
        if (width == 32 && height == 32 && at + 2 + 32 * 32 <= property.size())
            pixels.assign(begin, begin + 32 * 32);
        at += 2 + width * height;
    }
    ASSERT_EQ(pixels.size(), 32u * 32u) << "no 32 x 32 image in _NET_WM_ICON";
    int differing = 0;
    for (std::size_t i = 0; i < pixels.size(); ++i) {
        auto const* rgba = &icon.rgba[i * 4];
        unsigned long const expected = (static_cast<unsigned long>(rgba[3]) << 24) | (static_cast<unsigned long>(rgba[0]) << 16)
            | (static_cast<unsigned long>(rgba[1]) << 8) | rgba[2];
        differing += (pixels[i] & 0xffffffffUL) != expected;
    }
    EXPECT_EQ(differing, 0) << "icon pixels that differ from the compiled-in ones";
}

TEST(Window, OpensMaximizedRestoresTo1366x900AndRefusesToShrinkBelow1024x700)
{
    auto harness = WindowHarness::start();
    ASSERT_TRUE(run_until([&] { return harness->xid() != 0 && is_maximized(harness->xid()); }, 20s))
        << "the window manager never saw the window maximized";
    auto const xid = harness->xid();

    // Maximized for real: the client area fills the work area less the
    // frame that the window manager draws around it.
    auto const work_area = x_cardinal_property(x_root_window(), "_NET_WORKAREA");
    ASSERT_GE(work_area.size(), 4u);
    bool const fills = run_until([&] {
        auto const frame = x_cardinal_property(xid, "_NET_FRAME_EXTENTS");
        if (frame.size() != 4)
            return false;
        XSize const expected { static_cast<int>(work_area[2] - frame[0] - frame[1]), static_cast<int>(work_area[3] - frame[2] - frame[3]) };
        return x_window_size(xid) == expected;
    }, 10s);
    EXPECT_TRUE(fills) << "maximized client area is " << x_window_size(xid).width << " x " << x_window_size(xid).height;

    // Restored through the window manager, as the title bar button does.
    auto restore = run_command({ "wmctrl", "-i", "-r", hex_xid(xid), "-b", "remove,maximized_vert,maximized_horz" });
    ASSERT_EQ(restore.exit_status, 0) << restore.output;
    XSize const restored { 1366, 900 };
    EXPECT_TRUE(run_until([&] { return !is_maximized(xid) && x_window_size(xid) == restored; }, 10s))
        << "restored client area is " << x_window_size(xid).width << " x " << x_window_size(xid).height;

    XSize const minimum { 1024, 700 };
    EXPECT_EQ(x_minimum_size_hint(xid), minimum);

    // Two ways of asking for less: the window manager's own resize request
    // and a plain configure request on the client window.
    struct ShrinkCase {
        char const* how;
        std::vector<std::string> command;
    };
    ShrinkCase const shrinks[] = {
        { "window manager", { "wmctrl", "-i", "-r", hex_xid(xid), "-e", "0,-1,-1,800,500" } },
        { "configure request", { "xdotool", "windowsize", hex_xid(xid), "600", "400" } },
    };
    for (auto const& shrink : shrinks) {
        SCOPED_TRACE(shrink.how);
        auto result = run_command(shrink.command);
        ASSERT_EQ(result.exit_status, 0) << result.output;
        // Whatever the window manager makes of it has happened once the
        // size stops changing.
        XSize last = x_window_size(xid);
        auto stable_since = Clock::now();
        run_until([&] {
            auto now = x_window_size(xid);
            if (!(now == last)) {
                last = now;
                stable_since = Clock::now();
            }
            return Clock::now() - stable_since > 700ms;
        }, 5s);
        auto const size = x_window_size(xid);
        EXPECT_GE(size.width, minimum.width);
        EXPECT_GE(size.height, minimum.height);
    }
}

int count_pixels(Screenshot const& shot, auto const& predicate)
{
    int count = 0;
    for (int y = 0; y < shot.height(); ++y)
        for (int x = 0; x < shot.width(); ++x)
            count += predicate(shot.at(x, y));
    return count;
}

bool is_white(Rgb pixel) { return pixel.red >= 240 && pixel.green >= 240 && pixel.blue >= 240; }

TEST(Window, ShowsTheBackgroundColourFromTheFirstMappedFrameAndNeverWhite)
{
    // The very first picture of the client area, taken the moment the
    // server reports the window mapped, before GTK or the page drew anything.
    struct FirstFrame {
        GtkWindow* window { nullptr };
        Screenshot shot;
        bool taken { false };
    } first;
    auto harness = WindowHarness::start_watching([&first](GtkWindow* window) {
        first.window = window;
        g_signal_connect(window, "map-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
            auto& self = *static_cast<FirstFrame*>(data);
            if (!self.taken) {
                auto const area = client_area_on_screen(self.window);
                self.shot = Screenshot::of_screen_area(area.x, area.y, area.width, area.height);
                self.taken = true;
            }
            return FALSE;
        }), &first);
    });
    harness->hold_on_built_in_content();

    // Then a picture every few tens of milliseconds until the start page has
    // painted its logo; only the worst one is kept.
    int most_white = 0;
    Screenshot whitest;
    auto next_shot = Clock::now();
    bool const painted = run_until([&] {
        if (!first.taken || Clock::now() < next_shot)
            return false;
        next_shot = Clock::now() + 40ms;
        auto const area = client_area_on_screen(harness->window());
        auto shot = Screenshot::of_screen_area(area.x, area.y, area.width, area.height);
        int const white = count_pixels(shot, is_white);
        if (white > most_white) {
            most_white = white;
            whitest = shot;
        }
        // The logo's orange at its top centre: the page is on the screen.
        auto const logo_x = area.width / 2;
        auto const logo_y = area.height / 2 - 36;
        return count_pixels(Screenshot::of_screen_area(area.x + logo_x - 40, area.y + logo_y - 40, 80, 80), [](Rgb pixel) {
            return pixel.red >= 230 && pixel.green >= 80 && pixel.green <= 170 && pixel.blue <= 110;
        }) > 100;
    }, 30s);
    ASSERT_TRUE(first.taken) << "the window was never mapped";
    EXPECT_TRUE(painted) << "the start page never painted its logo";

    ASSERT_FALSE(first.shot.empty());
    int const off_colour = count_pixels(first.shot, [](Rgb pixel) { return pixel != WINDOW_BACKGROUND; });
    EXPECT_EQ(off_colour, 0) << "pixels of the first mapped frame that are not #070B14, first one "
                             << int(first.shot.at(0, 0).red) << "," << int(first.shot.at(0, 0).green) << ","
                             << int(first.shot.at(0, 0).blue);
    if (off_colour)
        first.shot.save_png(test_name() + "-first.png");

    // Only the logo's letter is white; a white page or an unpainted window
    // would light up far more than its few hundred pixels.
    EXPECT_LT(most_white, 1000) << "a frame had " << most_white << " white pixels";
    if (most_white >= 1000)
        whitest.save_png(test_name() + "-white.png");
}

TEST(Window, KeyboardZoomShortcutsLeaveTheZoomUnchanged)
{
    auto harness = WindowHarness::start();
    ASSERT_TRUE(harness->settle_on_start_page(30s));
    ASSERT_TRUE(harness->wait_for_start_page_painted(30s));
    ASSERT_TRUE(run_until([&] { return gtk_window_is_active(harness->window()); }, 10s)) << "the window never got the focus";

    auto before = harness->call(R"js(
        window.seenKeys = [];
        window.addEventListener("keydown", (e) => {
            if (e.ctrlKey && !["Control", "Shift", "Alt", "Meta", "NumLock"].includes(e.key))
                window.seenKeys.push(e.key);
        });
        return { width: innerWidth, ratio: devicePixelRatio };
    )js");
    ASSERT_TRUE(before && before->is_object());

    char const* const shortcuts[] = { "ctrl+plus", "ctrl+equal", "ctrl+minus", "ctrl+0", "ctrl+KP_Add", "ctrl+KP_Subtract", "ctrl+KP_0" };
    for (auto const* shortcut : shortcuts) {
        SCOPED_TRACE(shortcut);
        auto result = run_command({ "xdotool", "key", "--clearmodifiers", shortcut });
        ASSERT_EQ(result.exit_status, 0) << result.output;
        run_for(150ms);
        EXPECT_EQ(webkit_web_view_get_zoom_level(harness->view()), 1.0);
    }

    // The keys reached the page, so nothing swallowed them before WebKit
    // could have zoomed.
    nlohmann::json const expected_keys = { "+", "=", "-", "0", "+", "-", "0" };
    std::optional<nlohmann::json> after;
    run_until([&] {
        after = harness->call(R"js(return { keys: window.seenKeys, width: innerWidth, ratio: devicePixelRatio };)js");
        return after && (*after)["keys"].size() >= expected_keys.size();
    }, 10s);
    ASSERT_TRUE(after && after->is_object());
    EXPECT_EQ((*after)["keys"], expected_keys);
    EXPECT_EQ((*after)["width"], (*before)["width"]);
    EXPECT_EQ((*after)["ratio"], (*before)["ratio"]);
    EXPECT_EQ(webkit_web_view_get_zoom_level(harness->view()), 1.0);
}

// The first frame is drawn on an empty theme and without GDK's GL probe;
// both are taken back once it is on screen: widgets made later wear the
// user's theme, and nothing the client set for that frame stays in its
// environment for the processes it starts.
TEST(Window, WearsTheUsersThemeAndEnvironmentOnceTheFirstFrameIsDrawn)
{
    auto harness = WindowHarness::start();
    EXPECT_EQ(g_getenv("GTK_THEME"), nullptr);
    EXPECT_EQ(g_getenv("GDK_GL"), nullptr);

    // Every usable theme pads a button; an empty one leaves it bare.
    GtkWidget* button = gtk_button_new_with_label("Tentar novamente");
    g_object_ref_sink(button);
    GtkBorder padding {};
    gtk_style_context_get_padding(gtk_widget_get_style_context(button), GTK_STATE_FLAG_NORMAL, &padding);
    g_object_unref(button);
    EXPECT_GT(padding.left, 0);
    EXPECT_GT(padding.top, 0);
}

// Pages draw with WebGL although neither the window nor the view uses GL.
TEST(Window, PagesDrawWithWebGL)
{
    auto harness = WindowHarness::start();
    ASSERT_TRUE(harness->settle_on_start_page(20s));
    auto const pixel = harness->call(R"(
        const canvas = document.createElement('canvas');
        canvas.width = canvas.height = 4;
        const gl = canvas.getContext('webgl');
        if (!gl)
            return 'no WebGL context';
        gl.clearColor(1, 0.5, 0, 1);
        gl.clear(gl.COLOR_BUFFER_BIT);
        const rgba = new Uint8Array(4);
        gl.readPixels(0, 0, 1, 1, gl.RGBA, gl.UNSIGNED_BYTE, rgba);
        return Array.from(rgba);
    )");
    ASSERT_TRUE(pixel);
    ASSERT_TRUE(pixel->is_array()) << pixel->dump();
    EXPECT_EQ((*pixel)[0], 255);
    EXPECT_NEAR((*pixel)[1].get<int>(), 128, 1);
    EXPECT_EQ((*pixel)[2], 0);
    EXPECT_EQ((*pixel)[3], 255);
}

}
}
