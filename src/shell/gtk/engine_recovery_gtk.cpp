// The page's process that ends: reloaded, or, when it keeps ending, the
// error page. A page that stops answering gets the bar of
// unresponsive_bar_gtk.cpp.

#include "gtk_web_view.hpp"

#include "error_page.hpp"
#include "glib_support.hpp"

#include <chrono>

namespace mirtelo::shell::gtk {

void GtkWebView::on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer data) noexcept
{
    guarded(VIEW_CALLBACK_NAME, [&] {
        auto& self = *static_cast<GtkWebView*>(data);
        // Ended on purpose (a stuck page being reloaded, the window closing):
        // whoever ended it goes on from there.
        if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API)
            return;
        if (self.m_crash_loop.process_ended(std::chrono::steady_clock::now()) == CrashResponse::Reload) {
            webkit_web_view_reload(view);
            return;
        }
        auto url = view_uri(view);
        if (url.empty())
            url = self.m_committed_url;
        self.show_error_page(ErrorPageKind::PageCrashed,
            process_end_detail(reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? ProcessEnd::OutOfMemory : ProcessEnd::Crashed),
            url);
    });
}

}
