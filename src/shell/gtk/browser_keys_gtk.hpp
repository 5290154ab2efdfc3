#pragma once

// The browser keys, mouse buttons and context menu of the window: find,
// reload, print, back and forward, and the engine's menu without what would
// leave the guarded window. The page has every key first; what it leaves
// alone comes here, is read by the core's browser_command() and carried
// out. Lives on the GTK main thread; owned by GtkApp, which outlives the
// view and the find bar it is given.

#include "browser_keys.hpp"

#include <webkit2/webkit2.h>

#include <string>

namespace mirtelo::shell::gtk {

class FindBar;

class BrowserKeys {
public:
    BrowserKeys(GtkWindow* window, WebKitWebView* view, FindBar& find_bar);
    ~BrowserKeys();
    BrowserKeys(BrowserKeys const&) = delete;
    BrowserKeys& operator=(BrowserKeys const&) = delete;

private:
    static gboolean on_page_left_key(GtkWidget*, GdkEventKey*, gpointer self) noexcept;
    static gboolean on_find_bar_key(GtkWidget*, GdkEventKey*, gpointer self) noexcept;
    static gboolean on_button_press(GtkWidget*, GdkEventButton*, gpointer self) noexcept;
    static gboolean on_context_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*, gpointer self) noexcept;
    static gboolean on_print_now(gpointer self) noexcept;
    static void on_load_changed(WebKitWebView*, WebKitLoadEvent, gpointer self) noexcept;
    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision*, WebKitPolicyDecisionType, gpointer self) noexcept;

    // True when the key meant something to the window and was carried out.
    bool carry_out(BrowserCommand command);
    void print();
    KeyOptions options() const;

    GtkWindow* m_window;
    WebKitWebView* m_view;
    FindBar& m_find_bar;
    guint m_print_idle { 0 };
    // The page the view shows: when the user goes back, the view's URI
    // names the target before the policy decision.
    std::string m_committed_url;
};

}
