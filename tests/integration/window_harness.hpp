#pragma once

// Drives the client's real GtkApp in the test process: the real context from
// make_context(), the real window and web view, with a page-load hook that
// records every notification. Tests run the GTK main loop in slices until
// what they wait for has happened, so a test never sleeps blindly.
//
// Everything here runs on the test's main thread, which is GTK's thread.

#include "shell/gtk/gtk_app.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mirtelo::test {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// A process of the test's own (a stand-in service, another window), found
// on PATH unless named by its path, and ended with the test.
class Child {
public:
    explicit Child(std::vector<std::string> argv);
    ~Child();
    Child(Child const&) = delete;
    Child& operator=(Child const&) = delete;
    bool started() const { return m_pid > 0; }

private:
    int m_pid { 0 };
};

struct LoadRecord {
    shell::PageLoadEvent event;
    std::string url;
    Clock::time_point at;
};

// Runs the default main context until done() holds or the time is up; true
// when done() held.
bool run_until(std::function<bool()> const& done, milliseconds timeout);

// Runs the default main context for the given time.
void run_for(milliseconds duration);

// The user's download folder, named the way a Portuguese desktop names it
// and made known through the XDG user directories; returns it.
std::filesystem::path make_download_folder();

// The last window of that type that is on screen now, or nothing.
GtkWindow* shown_window_of_type(GType type);

// The save dialog that is on screen now, or nothing.
GtkFileChooser* open_save_dialog();

struct Rgb {
    std::uint8_t red { 0 };
    std::uint8_t green { 0 };
    std::uint8_t blue { 0 };

    bool operator==(Rgb const&) const = default;
};

inline constexpr Rgb WINDOW_BACKGROUND { 7, 11, 20 };

// Pixels as they are on the screen (read from the root window, so whatever
// covers or fails to paint the window shows too).
class Screenshot {
public:
    int width() const { return m_width; }
    int height() const { return m_height; }
    Rgb at(int x, int y) const;
    bool empty() const { return m_width == 0 || m_height == 0; }

    // Saved for a person to look at when a pixel check fails.
    void save_png(std::string const& path) const;

    static Screenshot of_screen_area(int x, int y, int width, int height);

private:
    int m_width { 0 };
    int m_height { 0 };
    std::vector<Rgb> m_pixels;
};

// The window's client area in root-window coordinates.
struct ScreenRect {
    int x { 0 };
    int y { 0 };
    int width { 0 };
    int height { 0 };
};
ScreenRect client_area_on_screen(GtkWindow* window);

// X properties and geometry as other clients (the window manager, a task
// bar) see them, read with a round trip to the server.
unsigned long x_root_window();
std::vector<unsigned long> x_cardinal_property(unsigned long xid, char const* name);
std::vector<std::string> x_atom_property(unsigned long xid, char const* name);
std::optional<std::string> x_utf8_property(unsigned long xid, char const* name);
struct XSize {
    int width { 0 };
    int height { 0 };

    bool operator==(XSize const&) const = default;
};
XSize x_window_size(unsigned long xid);
// The minimum size that the window asks the window manager for.
std::optional<XSize> x_minimum_size_hint(unsigned long xid);

struct CommandResult {
    int exit_status { -1 };
    std::string output;
};

// Runs a helper program (xdotool, wmctrl, xprop) on this test's display
// and waits for it; no shell is involved.
CommandResult run_command(std::vector<std::string> const& argv);

// Moves the real pointer to that point of the screen and waits until the
// server has it there.
bool move_pointer(int x, int y);

class WindowHarness {
public:
    // make_context() and GtkApp::create with a recording hook, then
    // create_windows(): the same steps Builder::run takes before its loop.
    static std::unique_ptr<WindowHarness> start();
    // The same with the client's own hook behind the recorder (called after
    // each notification is recorded) and its navigation filter: the window
    // as the shipped program runs it.
    static std::unique_ptr<WindowHarness> start(std::shared_ptr<shell::PageLoadHook const> hook,
        std::shared_ptr<shell::NavigationFilter const> navigation_filter,
        std::shared_ptr<shell::UserNavigationPolicy const> user_navigation = {},
        std::function<void(GtkWindow*)> window_created = {});

    // The window as soon as it exists, before it is shown: the window on the
    // start page has its first frame before create_windows() returns.
    static std::unique_ptr<WindowHarness> start_watching(std::function<void(GtkWindow*)> window_created);

    ~WindowHarness();

    shell::gtk::GtkApp& app() { return *m_app; }
    GtkWindow* window() const { return m_app->main_window(); }
    WebKitWebView* view() const { return m_app->main_web_view(); }
    unsigned long xid() const;

    std::vector<LoadRecord> const& loads() const { return *m_loads; }

    // The page-call key the app was built with: random, as the builder's.
    shell::PageCallKey const& page_call_key() const { return m_page_call_key; }

    // Index in loads() of the first notification at or after `from` that
    // matches, waiting for it.
    std::optional<std::size_t> wait_for_load(shell::PageLoadEvent event, std::string_view url,
        milliseconds timeout, std::size_t from = 0);

    // Keeps the window on the start page: its move to the login entry URL
    // is refused before it starts, so it is never reported to the hook.
    // For checks that need the start page to stay on screen longer than its
    // 350 ms.
    void hold_on_built_in_content();

    // Runs the body as an async function in the page's main world (or in
    // the named script world) and returns its result as JSON; nothing if it
    // threw or timed out.
    std::optional<nlohmann::json> call(std::string_view body, milliseconds timeout = milliseconds(15000),
        char const* world = nullptr);

    // Holds the window on built-in content and waits until the start page
    // has loaded and its attempt to leave for the login page has been held
    // back: from then on nothing moves, and a script call on the page is not
    // cut short by a navigation. `from` is where in loads() the start page's
    // load begins (a later load of a built-in page starts the same sequence).
    bool settle_on_start_page(milliseconds timeout, std::size_t from = 0);

    // How many moves to the login entry URL were held back so far: each is
    // a page that the start page or the guard sent there.
    std::size_t held_moves_to_login() const { return m_held_after.size(); }

    // Loads url in the view as a native load and waits until the view is at
    // rest on it (finished, and loading nothing more), with the page read
    // through nothing the engine could count as the user's.
    bool open_and_settle(std::string const& url, milliseconds timeout = milliseconds(20000));

    // Clicks the middle of the element with that id with the real pointer
    // (X events through the server), so the page sees a user's gesture;
    // button 3 is the right one. Returns once the page has had the click
    // (the button's release, or the right button's context menu event):
    // the engine takes the page's activation back from any script that the
    // window runs in it, so a call made while the click is still on its way
    // would cost the click its gesture.
    bool click_element(std::string_view id, int button = 1, milliseconds timeout = milliseconds(10000));

    // Right-clicks the element with that id and clicks the entry of the
    // engine's context menu for that action, both with the real pointer.
    bool choose_from_context_menu(std::string_view id, WebKitContextMenuAction action,
        milliseconds timeout = milliseconds(10000));

    // The start page has loaded and painted: the logo and the status line
    // under it are on the screen.
    bool wait_for_start_page_painted(milliseconds timeout);

private:
    WindowHarness() = default;

    static gboolean on_decide_policy_hold(WebKitWebView*, WebKitPolicyDecision*, WebKitPolicyDecisionType, gpointer) noexcept;
    static void on_page_input(WebKitUserContentManager*, WebKitJavascriptResult*, gpointer) noexcept;
    void watch_page_input();

    std::unique_ptr<shell::gtk::GtkApp> m_app;
    std::shared_ptr<std::vector<LoadRecord>> m_loads;
    shell::PageCallKey m_page_call_key {};
    bool m_holding { false };
    // For each navigation held back, how many notifications had come by then.
    std::vector<std::size_t> m_held_after;
    // The clicks that reached a page, as "<event type> <DOM button>".
    std::vector<std::string> m_page_input;
};

}
