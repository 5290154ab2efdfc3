#include "gtk_web_view.hpp"

#include "error_page.hpp"
#include "glib_support.hpp"


namespace mirtelo::shell::gtk {

namespace {

constexpr char const* CALLBACK_NAME = "a web view callback";

std::string view_uri(WebKitWebView* view)
{
    auto const* uri = webkit_web_view_get_uri(view);
    return uri ? uri : "";
}

}

GtkWebView::GtkWebView(WebKitWebView* view, std::string label, std::string window_label,
    std::shared_ptr<PageLoadHook const> hook, std::shared_ptr<NavigationFilter const> navigation_filter)
    : m_view(view)
    , m_label(std::move(label))
    , m_window_label(std::move(window_label))
    , m_hook(std::move(hook))
    , m_navigation_filter(std::move(navigation_filter))
{
    g_object_ref(m_view);
    g_signal_connect(m_view, "load-changed", G_CALLBACK(on_load_changed), this);
    g_signal_connect(m_view, "decide-policy", G_CALLBACK(on_decide_policy), this);
    g_signal_connect(m_view, "load-failed", G_CALLBACK(on_load_failed), this);
    g_signal_connect(m_view, "create", G_CALLBACK(on_create), this);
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

std::optional<std::string> GtkWebView::refusal(std::string_view url) const
{
    if (!m_navigation_filter || !*m_navigation_filter)
        return std::nullopt;
    return (*m_navigation_filter)(url);
}

void GtkWebView::open_instead_of_new_window(std::string_view url)
{
    // A view of its own would be a window that nothing guards. A page the
    // filter lets in opens in this view instead; any other request is
    // dropped and the page that made it stays.
    if (url.empty() || refusal(url))
        return;
    std::string const target(url);
    webkit_web_view_load_uri(m_view, target.c_str());
}

void GtkWebView::on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) noexcept
{
    guarded(CALLBACK_NAME, [&] {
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

gboolean GtkWebView::on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision,
    WebKitPolicyDecisionType type, gpointer data) noexcept
{
    gboolean handled = FALSE;
    guarded(CALLBACK_NAME, [&] {
        auto& self = *static_cast<GtkWebView*>(data);
        switch (type) {
        case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
            // Subframes ask here too, and nothing in the decision tells them
            // from the main frame; so the filter waits for the response.
            auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
            auto* request = webkit_navigation_action_get_request(action);
            if (auto const* uri = webkit_uri_request_get_uri(request))
                self.m_pending_url = uri;
            break;
        }
        case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION: {
            auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
            auto const* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
            webkit_policy_decision_ignore(decision);
            handled = TRUE;
            self.open_instead_of_new_window(uri ? uri : "");
            break;
        }
        case WEBKIT_POLICY_DECISION_TYPE_RESPONSE: {
            // The main frame's response, after every server redirect and
            // before the page commits: nothing of it has run or shown yet.
            auto* response_decision = WEBKIT_RESPONSE_POLICY_DECISION(decision);
            if (!webkit_response_policy_decision_is_main_frame_main_resource(response_decision))
                break;
            auto const* uri = webkit_uri_response_get_uri(webkit_response_policy_decision_get_response(response_decision));
            if (auto replacement = self.refusal(uri ? uri : "")) {
                // The refused load ends as interrupted by policy, which
                // on_load_failed lets pass without an error page.
                webkit_policy_decision_ignore(decision);
                handled = TRUE;
                webkit_web_view_load_uri(view, replacement->c_str());
            }
            break;
        }
        }
    });
    return handled;
}

gboolean GtkWebView::on_load_failed(WebKitWebView* view, WebKitLoadEvent, gchar* uri, GError* error, gpointer) noexcept
{
    gboolean handled = FALSE;
    guarded(CALLBACK_NAME, [&] {
        // A load that was replaced or stopped on purpose is no failure the
        // user needs to see; the page that replaced it is on its way.
        if (g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED)
            || g_error_matches(error, WEBKIT_POLICY_ERROR, WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE)) {
            handled = TRUE;
            return;
        }
        // Shown under the failing address, so the URL stays the one that
        // failed and a retry reloads it. The address is the document's base
        // too: without one the page is about:blank to its own script, and
        // its retry would reload that blank page instead.
        auto page = render_load_error_page(error && error->message ? error->message : "");
        webkit_web_view_load_alternate_html(view, page.c_str(), uri, uri);
        handled = TRUE;
    });
    return handled;
}

GtkWidget* GtkWebView::on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer data) noexcept
{
    // window.open() comes here without a new-window decision first.
    guarded(CALLBACK_NAME, [&] {
        auto const* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        static_cast<GtkWebView*>(data)->open_instead_of_new_window(uri ? uri : "");
    });
    return nullptr;
}

}
