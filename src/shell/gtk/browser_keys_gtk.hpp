#pragma once

// The browser keys, mouse buttons and context menu of the window: find,
// reload, print, back and forward, and the engine's menu without what would
// leave the guarded window. The page's own print() comes here too, and is
// answered by the core's PagePrints like the user's. The page has every key first; what it leaves
// alone comes here, is read by the core's browser_command() and carried
// out. Lives on the GTK main thread; owned by GtkApp, which outlives the
// view and the find bar it is given.

#include "browser_keys.hpp"
#include "page_prints.hpp"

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

    bool print_dialog_showing() const { return m_prints.dialog_showing(); }
    // The page's print() is waiting for the dialog that is up.
    bool page_print_waiting() const { return m_prints.page_waiting(); }
    // Cancels the dialog that is up, as its "Cancel" does; its loop ends
    // once the signal that brought this about has returned.
    void cancel_print_dialog();
    // While the window closes, no page's print() brings up a dialog.
    void refuse_page_prints(bool refuse) { m_refusing_page_prints = refuse; }

private:
    static gboolean on_page_left_key(GtkWidget*, GdkEventKey*, gpointer self) noexcept;
    static gboolean on_find_bar_key(GtkWidget*, GdkEventKey*, gpointer self) noexcept;
    static gboolean on_button_press(GtkWidget*, GdkEventButton*, gpointer self) noexcept;
    static gboolean on_context_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*, gpointer self) noexcept;
    static gboolean on_print_now(gpointer self) noexcept;
    static gboolean on_print_dialog_up(gpointer self) noexcept;
    static gboolean on_page_print(WebKitWebView*, WebKitPrintOperation*, gpointer self) noexcept;
    static gboolean on_page_key(GtkWidget*, GdkEventKey*, gpointer self) noexcept;
    static void on_load_changed(WebKitWebView*, WebKitLoadEvent, gpointer self) noexcept;
    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision*, WebKitPolicyDecisionType, gpointer self) noexcept;

    // True when the key meant something to the window and was carried out.
    bool carry_out(BrowserCommand command);
    void print();
    void run_print_dialog(WebKitPrintOperation* operation);
    GtkWindow* print_dialog() const;
    KeyOptions options() const;

    GtkWindow* m_window;
    WebKitWebView* m_view;
    FindBar& m_find_bar;
    guint m_print_idle { 0 };
    PagePrints m_prints;
    bool m_refusing_page_prints { false };
    // The print dialog's own group, away from the window's.
    GtkWindowGroup* m_print_group;
    guint m_free_window_idle { 0 };
    // The page the view shows: when the user goes back, the view's URI
    // names the target before the policy decision.
    std::string m_committed_url;
};

}
