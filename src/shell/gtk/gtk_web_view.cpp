#include "gtk_web_view.hpp"

#include "error_page.hpp"
#include "runtime/fatal.hpp"

#include <exception>

namespace mirtelo::shell::gtk {

namespace {

// No exception may unwind through GTK's C frames.
template<typename F>
void guarded(F&& body) noexcept
{
    try {
        body();
    } catch (std::exception const& error) {
        runtime::fatal(std::string("unexpected exception in a web view callback: ") + error.what());
    } catch (...) {
        runtime::fatal("unexpected exception in a web view callback");
    }
}

std::string view_uri(WebKitWebView* view)
{
    auto const* uri = webkit_web_view_get_uri(view);
    return uri ? uri : "";
}

}

GtkWebView::GtkWebView(WebKitWebView* view, std::string label, std::string window_label,
    std::shared_ptr<PageLoadHook const> hook)
    : m_view(view)
    , m_label(std::move(label))
    , m_window_label(std::move(window_label))
    , m_hook(std::move(hook))
{
    g_object_ref(m_view);
    g_signal_connect(m_view, "load-changed", G_CALLBACK(on_load_changed), this);
    g_signal_connect(m_view, "decide-policy", G_CALLBACK(on_decide_policy), this);
    g_signal_connect(m_view, "load-failed", G_CALLBACK(on_load_failed), this);
}

GtkWebView::~GtkWebView()
{
    g_signal_handlers_disconnect_by_data(m_view, this);
    g_object_unref(m_view);
}

void GtkWebView::evaluate_script(std::string_view script)
{
    webkit_web_view_evaluate_javascript(m_view, script.data(), static_cast<gssize>(script.size()),
        nullptr, nullptr, nullptr, nullptr, nullptr);
}

void GtkWebView::report(PageLoadEvent event, std::string url)
{
    if (m_hook && *m_hook)
        (*m_hook)(*this, PageLoadPayload { std::move(url), event });
}

void GtkWebView::on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) noexcept
{
    guarded([&] {
        auto& self = *static_cast<GtkWebView*>(data);
        switch (event) {
        case WEBKIT_LOAD_STARTED: {
            // A native load names its target at once; a navigation that a
            // page starts is known from the policy decision that let it go.
            auto url = self.m_pending_url.empty() ? view_uri(view) : std::move(self.m_pending_url);
            self.m_pending_url.clear();
            self.report(PageLoadEvent::Started, std::move(url));
            break;
        }
        case WEBKIT_LOAD_COMMITTED:
            self.m_committed_url = view_uri(view);
            break;
        case WEBKIT_LOAD_FINISHED:
            self.report(PageLoadEvent::Finished, view_uri(view));
            break;
        case WEBKIT_LOAD_REDIRECTED:
            break;
        }
    });
}

gboolean GtkWebView::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
    WebKitPolicyDecisionType type, gpointer data) noexcept
{
    guarded([&] {
        if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION)
            return;
        auto& self = *static_cast<GtkWebView*>(data);
        auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        auto* request = webkit_navigation_action_get_request(action);
        if (auto const* uri = webkit_uri_request_get_uri(request))
            self.m_pending_url = uri;
    });
    return FALSE;
}

gboolean GtkWebView::on_load_failed(WebKitWebView* view, WebKitLoadEvent, gchar* uri, GError* error, gpointer) noexcept
{
    gboolean handled = FALSE;
    guarded([&] {
        // A load that was replaced or stopped on purpose is no failure the
        // user needs to see; the page that replaced it is on its way.
        if (g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED)
            || g_error_matches(error, WEBKIT_POLICY_ERROR, WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE)) {
            handled = TRUE;
            return;
        }
        // Shown under the failing address, so the URL stays the one that
        // failed and a retry reloads it.
        auto page = render_load_error_page(error && error->message ? error->message : "");
        webkit_web_view_load_alternate_html(view, page.c_str(), uri, nullptr);
        handled = TRUE;
    });
    return handled;
}

}
