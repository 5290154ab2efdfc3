#pragma once

// The GTK 3 + WebKitGTK 4.1 backend. Everything here runs on the thread
// that called Builder::run (the GTK main thread). Builder::run drives it;
// window tests drive it directly to inspect the real window and web view.
// Its rooms: gtk_app.cpp (the web context and the window), closing_gtk.cpp
// and built_in_origin_gtk.cpp.

#include "engine_module.hpp"
#include "first_frame.hpp"
#include "page_recovery.hpp"
#include "shell/shell.hpp"

#include <webkit2/webkit2.h>

#include <functional>
#include <memory>
#include <string>

namespace mirtelo::shell::gtk {

class BrowserKeys;
class ColorSchemeFollower;
class LauncherCount;
class StartPageHold;
class WindowAttention;
class Downloads;
class DownloadStrip;
class FindBar;
class UnresponsiveBar;
class GtkWebView;
class PageChannel;
class PagePermissions;

class GtkApp final : public EngineApp {
public:
    // Opens the display; the web context (profile folder, built-in content
    // scheme, sandbox) follows with the windows. Fails when GTK cannot
    // start, for instance without a display.
    static Result<std::unique_ptr<GtkApp>> create(AppContext context, PageCallKey key,
        std::shared_ptr<PageLoadHook const> hook, std::shared_ptr<NavigationFilter const> navigation_filter = {},
        std::shared_ptr<UserNavigationPolicy const> user_navigation = {});
    // The same on a display that is open already.
    static std::unique_ptr<GtkApp> adopt(AppContext context, PageCallKey key,
        std::shared_ptr<PageLoadHook const> hook, std::shared_ptr<NavigationFilter const> navigation_filter = {},
        std::shared_ptr<UserNavigationPolicy const> user_navigation = {});

    ~GtkApp() override;
    GtkApp(GtkApp const&) = delete;
    GtkApp& operator=(GtkApp const&) = delete;

    // Creates every window whose record says so and loads its start address.
    // A visible window is shown, with the start page's first look where it
    // opens on the start page, and draws its first frame before the engine
    // starts.
    Result<void> create_windows();
    // The second half of create_windows(), in the window that
    // show_first_frame() made: starts the engine there and loads the start
    // address.
    Result<void> start_windows(std::unique_ptr<FirstFrame> frame);

    // Runs the GTK main loop until the last window is closed; returns the
    // loop's exit code.
    int run_event_loop() override;

    // The desktop's light or dark preference as the executable started
    // following it before the first frame; without one, create_windows()
    // or start_windows() starts it.
    void follow_color_scheme(std::unique_ptr<ColorSchemeFollower> follower);

    AppContext const& context() const { return m_context; }
    GtkWindow* main_window() const override { return m_window; }
    WebKitWebView* main_web_view() const;
    WebKitWebContext* web_context() const { return m_web_context; }
    PageChannel* page_channel() const { return m_page_channel.get(); }

    // Called with each window as soon as it exists, before it is shown.
    void on_window_created(std::function<void(GtkWindow*)> observer) { m_window_created = std::move(observer); }
    GtkWebView* web_view() const { return m_web_view.get(); }
    DownloadStrip* download_strip() const { return m_download_strip.get(); }
    FindBar* find_bar() const { return m_find_bar.get(); }
    PagePermissions* permissions() const { return m_permissions.get(); }

private:
    GtkApp(AppContext context, PageCallKey key, std::shared_ptr<PageLoadHook const> hook,
        std::shared_ptr<NavigationFilter const> navigation_filter, std::shared_ptr<UserNavigationPolicy const> user_navigation);

    static gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer self) noexcept;
    static void on_view_close(WebKitWebView*, gpointer self) noexcept;
    static gboolean on_script_dialog(WebKitWebView*, WebKitScriptDialog*, gpointer self) noexcept;
    static gboolean on_close_unanswered(gpointer self) noexcept;
    static gboolean on_close_after_print_dialog(gpointer self) noexcept;
    static void on_window_destroyed(GtkWidget*, gpointer self) noexcept;
    void close_now();

    // The web context: profile, cookies, memory limits, built-in scheme.
    Result<void> start_engine();
    static void on_app_scheme_request(WebKitURISchemeRequest*, gpointer self) noexcept;
    void serve_built_in(WebKitURISchemeRequest*);

    AppContext m_context;
    PageCallKey m_page_call_key;
    std::shared_ptr<PageLoadHook const> m_hook;
    std::shared_ptr<NavigationFilter const> m_navigation_filter;
    std::shared_ptr<UserNavigationPolicy const> m_user_navigation;
    WebKitWebContext* m_web_context { nullptr };
    GtkWindow* m_window { nullptr };
    std::function<void(GtkWindow*)> m_window_created;
    std::unique_ptr<GtkWebView> m_web_view;
    std::unique_ptr<PageChannel> m_page_channel;
    std::unique_ptr<PagePermissions> m_permissions;
    std::unique_ptr<DownloadStrip> m_download_strip;
    std::unique_ptr<Downloads> m_downloads;
    std::unique_ptr<UnresponsiveBar> m_unresponsive_bar;
    std::unique_ptr<FindBar> m_find_bar;
    std::unique_ptr<BrowserKeys> m_browser_keys;
    std::unique_ptr<ColorSchemeFollower> m_color_scheme;
    std::unique_ptr<StartPageHold> m_start_page_hold;
    std::unique_ptr<LauncherCount> m_launcher_count;
    std::unique_ptr<WindowAttention> m_attention;
    // Closing asks the page first (its beforeunload); these track one ask.
    CloseRequest m_close;
    guint m_close_timeout { 0 };
    guint m_close_after_print { 0 };
};

}
