#pragma once

// One WebKitWebView and the notifications the client cares about: page-load
// reports for the page-load hook, the navigation filter's say over what the
// main frame shows and over new windows, and the page that really committed,
// which page calls are judged by. Lives on the GTK main thread; owned by
// GtkApp, which outlives the widget's signals. Its rooms: gtk_web_view.cpp
// (the signals it hears), navigation_gtk.cpp, error_pages_gtk.cpp and
// engine_recovery_gtk.cpp.

#include "error_page.hpp"
#include "glib_support.hpp"
#include "load_watch.hpp"
#include "page_recovery.hpp"
#include "shell/shell.hpp"

#include <webkit2/webkit2.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mirtelo::shell::gtk {

class GtkWebView final : public WebView {
public:
    GtkWebView(WebKitWebView* view, std::string label, std::string window_label,
        std::shared_ptr<PageLoadHook const> hook, std::shared_ptr<NavigationFilter const> navigation_filter = {},
        std::shared_ptr<UserNavigationPolicy const> user_navigation = {});
    ~GtkWebView() override;

    std::string_view label() const override { return m_label; }
    std::string_view window_label() const override { return m_window_label; }
    void evaluate_script(std::string_view script) override;

    WebKitWebView* widget() const { return m_view; }

    // The URL of the document that the view last committed. While a new
    // navigation is under way the view's URI already names the next page
    // although the old one still runs; this does not move until the new
    // document has replaced it.
    std::string const& committed_url() const { return m_committed_url; }

private:
    static void on_load_changed(WebKitWebView*, WebKitLoadEvent, gpointer self) noexcept;
    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision*, WebKitPolicyDecisionType, gpointer self) noexcept;
    static gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError*, gpointer self) noexcept;
    static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer self) noexcept;
    static gboolean on_tls_errors(WebKitWebView*, gchar* uri, GTlsCertificate*, GTlsCertificateFlags, gpointer self) noexcept;
    static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer self) noexcept;
    static void on_main_resource_data(GObject* resource, GAsyncResult*, gpointer self) noexcept;
    static void on_network_changed(GNetworkMonitor*, gboolean available, gpointer self) noexcept;
    static gboolean on_load_stalled(gpointer self) noexcept;
    static void on_drag_data_received(GtkWidget*, GdkDragContext*, gint x, gint y, GtkSelectionData*, guint info,
        guint time, gpointer self) noexcept;
    static gboolean on_drag_drop(GtkWidget*, GdkDragContext*, gint x, gint y, guint time, gpointer self) noexcept;
    static gboolean on_context_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*, gpointer self) noexcept;

    void report(PageLoadEvent event, std::string url);
    // The address the filter sends the view to instead of url; nothing when
    // the page may go ahead.
    std::optional<std::string> refusal(std::string_view url) const;
    void open_instead_of_new_window(std::string_view url);
    // Whether the page asked to go there in its own frame or in a window
    // of its own (which opens in this one, if anywhere).
    enum class Opening { InPlace, NewWindow };
    // What the user did to start the navigation, when a user started it.
    std::optional<UserAction> user_action_of(WebKitNavigationAction*, std::string_view url, Opening) const;
    // True when what the user opened was handed to the desktop's browser
    // or goes nowhere (the user navigation policy's answer), and the view
    // must not follow it.
    bool answered_outside_the_window(WebKitNavigationAction*, Opening);
    // The drag now over the view, or last dropped on it, and the addresses
    // it carries as the engine writes them.
    void follow_drag(GdkDragContext*);
    bool was_dropped(std::string_view url) const;
    void show_error_page(ErrorPageKind, std::string_view detail, std::string const& failed_url);
    void check_error_response();
    // The main-frame load as LoadWatch sees it, and its stall timer.
    void watch_load(std::string const& url);
    void stop_watching_load();
    void restart_load(std::string const& url);

    WebKitWebView* m_view;
    std::string m_label;
    std::string m_window_label;
    std::shared_ptr<PageLoadHook const> m_hook;
    std::shared_ptr<NavigationFilter const> m_navigation_filter;
    std::shared_ptr<UserNavigationPolicy const> m_user_navigation;
    std::string m_committed_url;
    // A second death of the page's process soon after the last is not met
    // with another reload.
    CrashLoop m_crash_loop;
    GCancellable* m_cancellable;
    // The target of the main-frame navigation the engine last agreed to:
    // at LOAD_STARTED for a navigation a page starts, the view's URI still
    // names the page being left.
    std::string m_pending_url;
    // Whether that navigation may be sent again without the user: a form
    // that posts must not reach the server twice.
    bool m_pending_repeatable { true };
    // Where the main-frame load under way set out for, before any server
    // redirect: a load that the filter refuses after it set out for the
    // filter's own replacement would loop (sent_away.hpp).
    std::string m_set_out_from;
    // A drop the page does not take, the engine follows as a navigation to
    // the dropped address that nothing else tells from a page's own; what
    // was dropped is known until the next drag or the next page.
    GObjectPtr<GdkDragContext> m_drag;
    std::vector<std::string> m_drag_addresses;
    bool m_dropped { false };
    // The link under the pointer when the context menu last came up on
    // this page.
    std::string m_menu_link;

    LoadWatch m_load_watch;
    guint m_stall_timer { 0 };
    gulong m_network_changed { 0 };
    // The next load is the error page the shell put in place: nothing of it
    // comes from the network.
    bool m_error_page_pending { false };
    FailureCount m_failures;
};

// What the rooms of the view (navigation, error pages, recovery) name
// themselves as when a callback of theirs fails.
inline constexpr char const* VIEW_CALLBACK_NAME = "a web view callback";

// The view's address as the engine has it now; empty before any.
inline std::string view_uri(WebKitWebView* view)
{
    auto const* uri = webkit_web_view_get_uri(view);
    return uri ? uri : "";
}

}
