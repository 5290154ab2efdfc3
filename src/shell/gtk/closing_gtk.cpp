// Closing the window: running downloads and then the page are asked first,
// and a page that does not answer in time, or cannot, never keeps the
// window open.

#include "gtk_app.hpp"

#include "browser_keys_gtk.hpp"
#include "download_strip_gtk.hpp"
#include "glib_support.hpp"
#include "page_recovery.hpp"

#include <string>

namespace mirtelo::shell::gtk {

gboolean GtkApp::on_delete_event(GtkWidget*, GdkEvent*, gpointer data) noexcept
{
    gboolean keep_open = FALSE;
    guarded("the window's close request", [&] {
        auto& self = *static_cast<GtkApp*>(data);
        auto* view = self.main_web_view();
        if (self.m_close.has_agreed() || !view)
            return;
        // Running downloads end with the window: the user is asked first,
        // and the page after that.
        if (self.m_download_strip && self.m_download_strip->ask_before_close(self.m_window, [window = self.m_window] {
                gtk_window_close(window);
            })) {
            keep_open = TRUE;
            return;
        }
        // A print dialog goes with the window. Its loop is still running
        // here: the dialog is cancelled, and the window is closed once that
        // loop has ended, where nothing of the dialog is left to use it.
        auto* keys = self.m_browser_keys.get();
        if (keys && keys->print_dialog_showing()) {
            keep_open = TRUE;
            // A page held in its print() cannot answer before the dialog
            // closes, nor be asked as it loops into the next; the user's
            // own print leaves the page free to be asked as always.
            if (keys->page_print_waiting()) {
                keys->refuse_page_prints(true);
                self.m_close.requested(false);
            }
            keys->cancel_print_dialog();
            if (!self.m_close_after_print)
                self.m_close_after_print = g_idle_add_full(G_PRIORITY_HIGH, on_close_after_print_dialog, &self, nullptr);
            return;
        }
        // A page whose process has stopped answering cannot be asked;
        // closing must still work. A page that the user has never touched
        // is asked too: the engine lets it stand in the way only with the
        // user's gesture, and nothing the window runs in a page counts as
        // one, as no script of the window's is ever evaluated there.
        if (self.m_close.requested(view && webkit_web_view_get_is_web_process_responsive(view)) == CloseStep::CloseNow)
            return;
        // The page is asked first, as a browser asks it: its beforeunload
        // may bring up the engine's question, and the view's "close" signal
        // says that the page agreed.
        keep_open = TRUE;
        if (self.m_close_timeout)
            g_source_remove(self.m_close_timeout);
        self.m_close_timeout = g_timeout_add(static_cast<guint>(CLOSE_ANSWER_TIMEOUT.count()), on_close_unanswered, &self);
        webkit_web_view_try_close(view);
    });
    return keep_open;
}

void GtkApp::on_view_close(WebKitWebView*, gpointer data) noexcept
{
    guarded("the page's agreement to close", [&] { static_cast<GtkApp*>(data)->close_now(); });
}

gboolean GtkApp::on_script_dialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer data) noexcept
{
    gboolean handled = FALSE;
    guarded("a script dialog", [&] {
        if (webkit_script_dialog_get_dialog_type(dialog) != WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM)
            return;
        auto& self = *static_cast<GtkApp*>(data);
        // The engine asks only for a page the user has done something on
        // (closing, reloading, going elsewhere); any other is left at once.
        // The user is being asked; however long they take, it is their
        // answer that decides, not the timeout.
        self.m_close.question_shown();
    });
    return handled;
}

gboolean GtkApp::on_close_unanswered(gpointer data) noexcept
{
    guarded("the close timeout", [&] {
        auto& self = *static_cast<GtkApp*>(data);
        self.m_close_timeout = 0;
        // No answer and no question: a page that does not answer in time
        // never keeps the window open.
        if (self.m_close.answer_overdue())
            self.close_now();
    });
    return G_SOURCE_REMOVE;
}

gboolean GtkApp::on_close_after_print_dialog(gpointer data) noexcept
{
    guarded("the close after a print dialog", [&] {
        auto& self = *static_cast<GtkApp*>(data);
        self.m_close_after_print = 0;
        if (self.m_close.has_agreed())
            self.close_now();
        else if (self.m_window)
            gtk_window_close(self.m_window);
    });
    return G_SOURCE_REMOVE;
}

void GtkApp::close_now()
{
    if (m_close_timeout)
        g_source_remove(m_close_timeout);
    m_close_timeout = 0;
    m_close.agreed();
    if (m_window)
        gtk_widget_destroy(GTK_WIDGET(m_window));
}

}
