#include "browser_keys_gtk.hpp"

#include "find_bar_gtk.hpp"
#include "first_frame.hpp"
#include "shell/guarded.hpp"

namespace mirtelo::shell::gtk {

namespace {

constexpr char const* CALLBACK_NAME = "a browser key";

// The engine's own default for an arrow key scrolls the page and counts as
// handled, so Alt+Left and Alt+Right never come back to the window the way
// other keys the page leaves alone do. They are read in the page instead,
// in a world of their own that the page cannot reach, once the page's own
// handlers have all run: a page that prevents the default keeps the key.
// The navigation is the page's history like any other, judged by the
// navigation filter when it loads.
constexpr char const* HISTORY_KEYS_WORLD = "mirtelo-history-keys";
constexpr char const* HISTORY_KEYS_SCRIPT = R"js((() => {
    addEventListener("keydown", (event) => {
        if (!event.altKey || event.ctrlKey || event.shiftKey || event.metaKey || event.repeat)
            return;
        const step = event.key === "ArrowLeft" ? -1 : event.key === "ArrowRight" ? 1 : 0;
        if (step === 0)
            return;
        setTimeout(() => {
            if (event.defaultPrevented)
                return;
            try { top.history.go(step); } catch (error) { }
        });
    });
})();)js";

// The mouse's back and forward buttons, as X numbers them.
constexpr guint BACK_BUTTON = 8;
constexpr guint FORWARD_BUTTON = 9;

Key key_of(guint keyval)
{
    switch (keyval) {
    case GDK_KEY_0:
    case GDK_KEY_KP_0:
    case GDK_KEY_KP_Insert:
        return Key::Zero;
    case GDK_KEY_plus:
    case GDK_KEY_equal:
    case GDK_KEY_KP_Add:
        return Key::Plus;
    case GDK_KEY_minus:
    case GDK_KEY_underscore:
    case GDK_KEY_KP_Subtract:
        return Key::Minus;
    case GDK_KEY_F3:
        return Key::F3;
    case GDK_KEY_F5:
        return Key::F5;
    case GDK_KEY_F7:
        return Key::F7;
    case GDK_KEY_F12:
        return Key::F12;
    case GDK_KEY_Left:
    case GDK_KEY_KP_Left:
        return Key::Left;
    case GDK_KEY_Right:
    case GDK_KEY_KP_Right:
        return Key::Right;
    case GDK_KEY_Home:
    case GDK_KEY_KP_Home:
        return Key::Home;
    case GDK_KEY_Delete:
    case GDK_KEY_KP_Delete:
        return Key::Delete;
    default:
        return Key::Other;
    }
}

KeyPress key_press_of(GdkEventKey const* event)
{
    bool const control = event->state & GDK_CONTROL_MASK;
    bool const shift = event->state & GDK_SHIFT_MASK;
    bool const alt = event->state & GDK_MOD1_MASK;
    auto const upper = gdk_keyval_to_upper(event->keyval);
    if (upper >= GDK_KEY_A && upper <= GDK_KEY_Z)
        return letter_key(static_cast<char>('A' + (upper - GDK_KEY_A)), control, shift, alt);
    return KeyPress { key_of(event->keyval), 0, control, shift, alt };
}

MenuEntry menu_entry_of(WebKitContextMenuAction action)
{
    switch (action) {
    case WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK:
        return MenuEntry::OpenLink;
    case WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK_IN_NEW_WINDOW:
        return MenuEntry::OpenLinkInNewWindow;
    case WEBKIT_CONTEXT_MENU_ACTION_OPEN_IMAGE_IN_NEW_WINDOW:
        return MenuEntry::OpenImageInNewWindow;
    case WEBKIT_CONTEXT_MENU_ACTION_OPEN_FRAME_IN_NEW_WINDOW:
        return MenuEntry::OpenFrameInNewWindow;
    case WEBKIT_CONTEXT_MENU_ACTION_OPEN_VIDEO_IN_NEW_WINDOW:
        return MenuEntry::OpenVideoInNewWindow;
    case WEBKIT_CONTEXT_MENU_ACTION_OPEN_AUDIO_IN_NEW_WINDOW:
        return MenuEntry::OpenAudioInNewWindow;
    case WEBKIT_CONTEXT_MENU_ACTION_INSPECT_ELEMENT:
        return MenuEntry::InspectElement;
    default:
        return MenuEntry::Other;
    }
}

// A removed entry can leave a separator at an end or next to another.
void drop_stray_separators(WebKitContextMenu* menu)
{
    GList* items = g_list_copy(webkit_context_menu_get_items(menu));
    WebKitContextMenuItem* last_kept = nullptr;
    for (GList* item = items; item; item = item->next) {
        auto* entry = WEBKIT_CONTEXT_MENU_ITEM(item->data);
        bool const separator = webkit_context_menu_item_is_separator(entry);
        if (separator && (!last_kept || webkit_context_menu_item_is_separator(last_kept)))
            webkit_context_menu_remove(menu, entry);
        else
            last_kept = entry;
    }
    if (last_kept && webkit_context_menu_item_is_separator(last_kept))
        webkit_context_menu_remove(menu, last_kept);
    g_list_free(items);
}

}

BrowserKeys::BrowserKeys(GtkWindow* window, WebKitWebView* view, FindBar& find_bar)
    : m_window(window)
    , m_view(WEBKIT_WEB_VIEW(g_object_ref(view)))
    , m_find_bar(find_bar)
    , m_print_group(gtk_window_group_new())
{
    // After the engine's own handler: that one sends every key to the page
    // and stops it there, and hands it on again only when the page has not
    // handled it (no preventDefault), so a page that takes a key keeps it.
    g_signal_connect_after(m_view, "key-press-event", G_CALLBACK(on_page_left_key), this);
    // Keys in the find bar that its field leaves alone (F3, reload, ...).
    g_signal_connect(m_find_bar.widget(), "key-press-event", G_CALLBACK(on_find_bar_key), this);
    g_signal_connect(m_view, "button-press-event", G_CALLBACK(on_button_press), this);
    // Before the page gets the key: a key that makes the page print counts
    // as the user's interaction before the print request arrives.
    g_signal_connect(m_view, "key-press-event", G_CALLBACK(on_page_key), this);
    g_signal_connect(m_view, "print", G_CALLBACK(on_page_print), this);
    g_signal_connect(m_view, "context-menu", G_CALLBACK(on_context_menu), this);
    // After the view's own handler, which lets back and forward pass.
    g_signal_connect(m_view, "decide-policy", G_CALLBACK(on_decide_policy), this);
    g_signal_connect(m_view, "load-changed", G_CALLBACK(on_load_changed), this);
    auto* script = webkit_user_script_new_for_world(HISTORY_KEYS_SCRIPT, WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, HISTORY_KEYS_WORLD, nullptr, nullptr);
    webkit_user_content_manager_add_script(webkit_web_view_get_user_content_manager(m_view), script);
    webkit_user_script_unref(script);
}

BrowserKeys::~BrowserKeys()
{
    if (m_print_idle)
        g_source_remove(m_print_idle);
    if (m_free_window_idle)
        g_source_remove(m_free_window_idle);
    g_signal_handlers_disconnect_by_data(m_find_bar.widget(), this);
    g_signal_handlers_disconnect_by_data(m_view, this);
    g_object_unref(m_view);
    g_object_unref(m_print_group);
}

KeyOptions BrowserKeys::options() const
{
    // The view's own settings say whether the developer tools are on; the
    // zoom stays as it is in this window.
    auto* settings = webkit_web_view_get_settings(m_view);
    return KeyOptions { .developer_tools = settings && webkit_settings_get_enable_developer_extras(settings), .zoom_enabled = false };
}

bool BrowserKeys::carry_out(BrowserCommand command)
{
    switch (command) {
    case BrowserCommand::None:
    case BrowserCommand::Refused:
        // The engine here does nothing of its own with these keys.
        return false;
    case BrowserCommand::Find:
        m_find_bar.open();
        return true;
    case BrowserCommand::FindNext:
        m_find_bar.next();
        return true;
    case BrowserCommand::FindPrevious:
        m_find_bar.previous();
        return true;
    case BrowserCommand::Reload:
        // A reload is a navigation like any other: a page with a
        // beforeunload question asks it first. On the client's error page,
        // which stands under the failing address, this is its retry.
        webkit_web_view_reload(m_view);
        return true;
    case BrowserCommand::ReloadFromNetwork:
        webkit_web_view_reload_bypass_cache(m_view);
        return true;
    case BrowserCommand::Back:
        // The start page replaced its own entry when it left, so the
        // history never leads back to it; every page reached is judged by
        // the navigation filter as it loads.
        if (webkit_web_view_can_go_back(m_view))
            webkit_web_view_go_back(m_view);
        return true;
    case BrowserCommand::Forward:
        if (webkit_web_view_can_go_forward(m_view))
            webkit_web_view_go_forward(m_view);
        return true;
    case BrowserCommand::Print:
        print();
        return true;
    }
    return false;
}

void BrowserKeys::print()
{
    // The dialog runs a loop of its own until it closes; started from the
    // main loop, not from inside the engine's delivery of the key.
    if (!m_print_idle)
        m_print_idle = g_idle_add(on_print_now, this);
}

gboolean BrowserKeys::on_print_now(gpointer data) noexcept
{
    guarded(CALLBACK_NAME, [&] {
        auto& self = *static_cast<BrowserKeys*>(data);
        self.m_print_idle = 0;
        // The user's print is never refused: with a dialog up already, that
        // one is brought forward.
        if (self.m_prints.requested(PrintSource::User, PagePrints::Clock::now()) != PrintAnswer::ShowDialog) {
            if (auto* dialog = self.print_dialog())
                gtk_window_present(dialog);
            return;
        }
        // As the page's own window.print(): the toolkit's dialog over the
        // window; cancelled, nothing happens to the page.
        auto* operation = webkit_print_operation_new(self.m_view);
        self.run_print_dialog(operation);
        g_object_unref(operation);
    });
    return G_SOURCE_REMOVE;
}

gboolean BrowserKeys::on_page_print(WebKitWebView*, WebKitPrintOperation* operation, gpointer data) noexcept
{
    guarded(CALLBACK_NAME, [&] {
        auto& self = *static_cast<BrowserKeys*>(data);
        if (self.m_refusing_page_prints)
            return;
        if (self.m_prints.requested(PrintSource::Page, PagePrints::Clock::now()) == PrintAnswer::ShowDialog)
            self.run_print_dialog(operation);
    });
    // The engine's own dialog never comes: the page's print() returns once
    // the window's dialog has closed, or at once when there was none.
    return TRUE;
}

void BrowserKeys::run_print_dialog(WebKitPrintOperation* operation)
{
    // The dialog runs a loop of its own until it closes, and its grab takes
    // every event of the windows in its group, the window's close request
    // included. Once it is up, from inside that loop, it is moved to a
    // group of its own: the window can then still be closed, and the
    // dialog goes with it.
    if (!m_free_window_idle)
        m_free_window_idle = g_idle_add_full(G_PRIORITY_HIGH, on_print_dialog_up, this, nullptr);
    webkit_print_operation_run_dialog(operation, m_window);
    m_prints.dialog_closed(PagePrints::Clock::now());
}

gboolean BrowserKeys::on_print_dialog_up(gpointer data) noexcept
{
    gboolean again = G_SOURCE_REMOVE;
    guarded(CALLBACK_NAME, [&] {
        auto& self = *static_cast<BrowserKeys*>(data);
        if (!self.m_prints.dialog_showing())
            return;
        auto* dialog = self.print_dialog();
        if (!dialog) {
            again = G_SOURCE_CONTINUE;
            return;
        }
        gtk_window_group_add_window(self.m_print_group, dialog);
    });
    if (!again)
        static_cast<BrowserKeys*>(data)->m_free_window_idle = 0;
    return again;
}

GtkWindow* BrowserKeys::print_dialog() const
{
    // The engine makes the dialog itself, over the window it was given.
    GType const type = g_type_from_name("GtkPrintUnixDialog");
    GtkWindow* found = nullptr;
    GList* windows = gtk_window_list_toplevels();
    for (GList* item = windows; item && type; item = item->next) {
        auto* window = GTK_WINDOW(item->data);
        if (G_TYPE_CHECK_INSTANCE_TYPE(window, type) && gtk_window_get_transient_for(window) == m_window)
            found = window;
    }
    g_list_free(windows);
    return found;
}

void BrowserKeys::cancel_print_dialog()
{
    if (auto* dialog = print_dialog())
        gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
}

gboolean BrowserKeys::on_page_key(GtkWidget*, GdkEventKey*, gpointer data) noexcept
{
    static_cast<BrowserKeys*>(data)->m_prints.user_interacted();
    return FALSE;
}

gboolean BrowserKeys::on_page_left_key(GtkWidget*, GdkEventKey* event, gpointer data) noexcept
{
    gboolean handled = FALSE;
    guarded(CALLBACK_NAME, [&] {
        auto& self = *static_cast<BrowserKeys*>(data);
        if (event->keyval == GDK_KEY_Escape && self.m_find_bar.is_open()) {
            self.m_find_bar.close();
            handled = TRUE;
            return;
        }
        handled = self.carry_out(browser_command(key_press_of(event), self.options()));
    });
    return handled;
}

gboolean BrowserKeys::on_find_bar_key(GtkWidget*, GdkEventKey* event, gpointer data) noexcept
{
    gboolean handled = FALSE;
    guarded(CALLBACK_NAME, [&] {
        auto& self = *static_cast<BrowserKeys*>(data);
        if (event->keyval == GDK_KEY_Escape) {
            self.m_find_bar.close();
            handled = TRUE;
            return;
        }
        // The field takes a plain Enter as its own; with Shift it comes here.
        bool const enter = event->keyval == GDK_KEY_Return || event->keyval == GDK_KEY_KP_Enter || event->keyval == GDK_KEY_ISO_Enter;
        if (enter && (event->state & GDK_SHIFT_MASK)) {
            self.m_find_bar.previous();
            handled = TRUE;
            return;
        }
        handled = self.carry_out(browser_command(key_press_of(event), self.options()));
    });
    return handled;
}

gboolean BrowserKeys::on_button_press(GtkWidget*, GdkEventButton* event, gpointer data) noexcept
{
    gboolean handled = FALSE;
    guarded(CALLBACK_NAME, [&] {
        auto& self = *static_cast<BrowserKeys*>(data);
        self.m_prints.user_interacted();
        if (event->type != GDK_BUTTON_PRESS)
            return;
        if (event->button == BACK_BUTTON)
            handled = self.carry_out(BrowserCommand::Back);
        else if (event->button == FORWARD_BUTTON)
            handled = self.carry_out(BrowserCommand::Forward);
    });
    return handled;
}

gboolean BrowserKeys::on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*, gpointer data) noexcept
{
    guarded(CALLBACK_NAME, [&] {
        auto& self = *static_cast<BrowserKeys*>(data);
        // The rest is the engine's menu as it is, in the session's language.
        GList* items = g_list_copy(webkit_context_menu_get_items(menu));
        for (GList* item = items; item; item = item->next) {
            auto* entry = WEBKIT_CONTEXT_MENU_ITEM(item->data);
            if (!menu_keeps(menu_entry_of(webkit_context_menu_item_get_stock_action(entry)), self.options().developer_tools))
                webkit_context_menu_remove(menu, entry);
        }
        g_list_free(items);
        drop_stray_separators(menu);
    });
    return FALSE;
}

void BrowserKeys::on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) noexcept
{
    guarded(CALLBACK_NAME, [&] {
        if (event != WEBKIT_LOAD_COMMITTED)
            return;
        auto const* uri = webkit_web_view_get_uri(view);
        static_cast<BrowserKeys*>(data)->m_committed_url = uri ? uri : "";
    });
}

gboolean BrowserKeys::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
    gpointer data) noexcept
{
    gboolean handled = FALSE;
    guarded(CALLBACK_NAME, [&] {
        if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION)
            return;
        auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        // Keys, buttons, the menu and the page's own history.back() alike.
        if (webkit_navigation_action_get_navigation_type(action) != WEBKIT_NAVIGATION_TYPE_BACK_FORWARD)
            return;
        auto const* target = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        auto const& current = static_cast<BrowserKeys*>(data)->m_committed_url;
        if (!history_may_reach(target ? target : "", current, BUILT_IN_ORIGIN)) {
            webkit_policy_decision_ignore(decision);
            handled = TRUE;
        }
    });
    return handled;
}

}
