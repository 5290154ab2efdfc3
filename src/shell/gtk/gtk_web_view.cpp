#include "gtk_web_view.hpp"

#include "error_page.hpp"
#include "glib_support.hpp"
#include "gtk_app.hpp"

#include <gtk/gtk.h>

#include <utility>
#include <vector>


namespace mirtelo::shell::gtk {

namespace {

constexpr char const* CALLBACK_NAME = "a web view callback";

std::string view_uri(WebKitWebView* view)
{
    auto const* uri = webkit_web_view_get_uri(view);
    return uri ? uri : "";
}

// What was wrong with the certificate, in the words of the error page.
std::string describe_certificate_problems(GTlsCertificateFlags flags)
{
    struct Problem {
        GTlsCertificateFlags flag;
        CertificateProblem problem;
    };
    static constexpr Problem PROBLEMS[] = {
        { G_TLS_CERTIFICATE_UNKNOWN_CA, CertificateProblem::UnknownAuthority },
        { G_TLS_CERTIFICATE_BAD_IDENTITY, CertificateProblem::BadIdentity },
        { G_TLS_CERTIFICATE_NOT_ACTIVATED, CertificateProblem::NotActivated },
        { G_TLS_CERTIFICATE_EXPIRED, CertificateProblem::Expired },
        { G_TLS_CERTIFICATE_REVOKED, CertificateProblem::Revoked },
        { G_TLS_CERTIFICATE_INSECURE, CertificateProblem::Insecure },
        { G_TLS_CERTIFICATE_GENERIC_ERROR, CertificateProblem::Invalid },
    };
    std::vector<CertificateProblem> found;
    for (auto const& problem : PROBLEMS) {
        if (flags & problem.flag)
            found.push_back(problem.problem);
    }
    return mirtelo::describe_certificate_problems(found);
}

}

GtkWebView::GtkWebView(WebKitWebView* view, std::string label, std::string window_label,
    std::shared_ptr<PageLoadHook const> hook, std::shared_ptr<NavigationFilter const> navigation_filter,
    std::shared_ptr<ExternalLinkPolicy const> external_links)
    : m_view(view)
    , m_label(std::move(label))
    , m_window_label(std::move(window_label))
    , m_hook(std::move(hook))
    , m_navigation_filter(std::move(navigation_filter))
    , m_external_links(std::move(external_links))
    , m_cancellable(g_cancellable_new())
{
    g_object_ref(m_view);
    g_signal_connect(m_view, "load-changed", G_CALLBACK(on_load_changed), this);
    g_signal_connect(m_view, "decide-policy", G_CALLBACK(on_decide_policy), this);
    g_signal_connect(m_view, "load-failed", G_CALLBACK(on_load_failed), this);
    g_signal_connect(m_view, "create", G_CALLBACK(on_create), this);
    g_signal_connect(m_view, "load-failed-with-tls-errors", G_CALLBACK(on_tls_errors), this);
    g_signal_connect(m_view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), this);
    m_network_changed = g_signal_connect(g_network_monitor_get_default(), "network-changed", G_CALLBACK(on_network_changed), this);
}

GtkWebView::~GtkWebView()
{
    g_signal_handler_disconnect(g_network_monitor_get_default(), m_network_changed);
    if (m_stall_timer)
        g_source_remove(m_stall_timer);
    g_cancellable_cancel(m_cancellable);
    g_object_unref(m_cancellable);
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

bool GtkWebView::opened_in_browser(WebKitNavigationAction* action)
{
    // Only what the user clicked, and only an address the policy lets go;
    // a form would lose what it posts, so it stays with the guard.
    if (!m_external_links || !*m_external_links || !webkit_navigation_action_is_user_gesture(action))
        return false;
    auto const type = webkit_navigation_action_get_navigation_type(action);
    if (type != WEBKIT_NAVIGATION_TYPE_LINK_CLICKED && type != WEBKIT_NAVIGATION_TYPE_OTHER)
        return false;
    auto* request = webkit_navigation_action_get_request(action);
    auto const* method = webkit_uri_request_get_http_method(request);
    if (method && g_ascii_strcasecmp(method, "GET") != 0)
        return false;
    auto const* uri = webkit_uri_request_get_uri(request);
    if (!uri || !(*m_external_links)(uri))
        return false;
    // The desktop's own handler for the scheme (a portal where there is
    // one): the address is handed over as data, never put into a command.
    GtkWidget* toplevel = gtk_widget_get_toplevel(GTK_WIDGET(m_view));
    GError* error = nullptr;
    if (!gtk_show_uri_on_window(GTK_IS_WINDOW(toplevel) ? GTK_WINDOW(toplevel) : nullptr, uri, GDK_CURRENT_TIME, &error))
        g_clear_error(&error);
    return true;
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
            if (std::exchange(self.m_error_page_pending, false))
                self.stop_watching_load();
            else
                self.watch_load(url);
            self.report(PageLoadEvent::Started, std::move(url));
            break;
        }
        case WEBKIT_LOAD_COMMITTED:
            self.stop_watching_load();
            self.m_committed_url = view_uri(view);
            break;
        case WEBKIT_LOAD_FINISHED:
            self.stop_watching_load();
            self.report(PageLoadEvent::Finished, view_uri(view));
            self.check_error_response();
            break;
        case WEBKIT_LOAD_REDIRECTED:
            // A redirect is an answer, but the load waits again, now for
            // the server it was sent to.
            if (self.m_load_watch.waiting())
                self.watch_load(view_uri(view));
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
            if (self.opened_in_browser(action)) {
                // The window stays exactly where it was.
                webkit_policy_decision_ignore(decision);
                handled = TRUE;
                break;
            }
            auto* request = webkit_navigation_action_get_request(action);
            if (auto const* uri = webkit_uri_request_get_uri(request))
                self.m_pending_url = uri;
            auto const* method = webkit_uri_request_get_http_method(request);
            self.m_pending_repeatable = !method || g_ascii_strcasecmp(method, "GET") == 0;
            break;
        }
        case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION: {
            auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
            auto const* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
            webkit_policy_decision_ignore(decision);
            handled = TRUE;
            if (!self.opened_in_browser(action))
                self.open_instead_of_new_window(uri ? uri : "");
            break;
        }
        case WEBKIT_POLICY_DECISION_TYPE_RESPONSE: {
            // The main frame's response, after every server redirect and
            // before the page commits: nothing of it has run or shown yet.
            auto* response_decision = WEBKIT_RESPONSE_POLICY_DECISION(decision);
            if (!webkit_response_policy_decision_is_main_frame_main_resource(response_decision))
                break;
            auto* response = webkit_response_policy_decision_get_response(response_decision);
            self.stop_watching_load();
            // The page answered: the next failure starts the back-off anew.
            if (webkit_uri_response_get_status_code(response) < 400)
                self.m_failures.loaded();
            auto const* uri = webkit_uri_response_get_uri(response);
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

gboolean GtkWebView::on_load_failed(WebKitWebView* view, WebKitLoadEvent, gchar* uri, GError* error, gpointer data) noexcept
{
    gboolean handled = FALSE;
    guarded(CALLBACK_NAME, [&] {
        static_cast<GtkWebView*>(data)->stop_watching_load();
        // A load that was replaced or stopped on purpose is no failure the
        // user needs to see; the page that replaced it is on its way.
        if (g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED)
            || g_error_matches(error, WEBKIT_POLICY_ERROR, WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE)) {
            handled = TRUE;
            return;
        }
        static_cast<GtkWebView*>(data)->show_error_page(ErrorPageKind::ConnectionFailed,
            error && error->message ? error->message : "", uri ? uri : view_uri(view));
        handled = TRUE;
    });
    return handled;
}

gboolean GtkWebView::on_tls_errors(WebKitWebView*, gchar* uri, GTlsCertificate*, GTlsCertificateFlags errors, gpointer data) noexcept
{
    guarded(CALLBACK_NAME, [&] {
        // The engine has refused the certificate already; this only says
        // so. The page offers no way past it.
        static_cast<GtkWebView*>(data)->show_error_page(ErrorPageKind::InsecureConnection,
            describe_certificate_problems(errors), uri ? uri : "");
    });
    return TRUE;
}

void GtkWebView::show_error_page(ErrorPageKind kind, std::string_view detail, std::string const& url)
{
    // Shown under the failing address, so the URL stays the one that
    // failed and a retry reloads it. The address is the document's base
    // too: without one the page is about:blank to its own script, and its
    // retry would reload that blank page instead.
    auto page = render_error_page(kind, detail, m_failures.failed(kind, url));
    stop_watching_load();
    m_error_page_pending = true;
    webkit_web_view_load_alternate_html(m_view, page.c_str(), url.c_str(), url.c_str());
}

void GtkWebView::watch_load(std::string const& url)
{
    stop_watching_load();
    // Only what comes over the network can hang on it; a form that posts is
    // bounded but never sent again.
    if (!url.starts_with("http://") && !url.starts_with("https://"))
        return;
    m_load_watch.started(url, LoadWatch::Clock::now(),
        m_pending_repeatable ? LoadWatch::Resend::Allowed : LoadWatch::Resend::Never);
    m_pending_repeatable = true;
    m_stall_timer = g_timeout_add(static_cast<guint>(std::chrono::milliseconds(LOAD_STALL_BOUND).count()), on_load_stalled, this);
}

void GtkWebView::stop_watching_load()
{
    m_load_watch.ended();
    if (m_stall_timer)
        g_source_remove(m_stall_timer);
    m_stall_timer = 0;
}

void GtkWebView::restart_load(std::string const& url)
{
    // The page being left stays where it is in the history, as the
    // original load would have left it; the start page leaves by replacing
    // itself, so it is asked to do that again rather than be kept.
    if (m_committed_url.starts_with(std::string(BUILT_IN_ORIGIN) + "/")) {
        evaluate_script(location_replace_script(url));
        return;
    }
    webkit_web_view_load_uri(m_view, url.c_str());
}

void GtkWebView::on_network_changed(GNetworkMonitor*, gboolean, gpointer data) noexcept
{
    guarded(CALLBACK_NAME, [&] {
        auto& self = *static_cast<GtkWebView*>(data);
        if (auto url = self.m_load_watch.network_changed(LoadWatch::Clock::now()))
            self.restart_load(*url);
    });
}

gboolean GtkWebView::on_load_stalled(gpointer data) noexcept
{
    guarded(CALLBACK_NAME, [&] {
        auto& self = *static_cast<GtkWebView*>(data);
        self.m_stall_timer = 0;
        if (auto url = self.m_load_watch.stalled(LoadWatch::Clock::now()))
            self.show_error_page(ErrorPageKind::ConnectionFailed, NO_ANSWER_DETAIL, *url);
    });
    return G_SOURCE_REMOVE;
}

namespace {

// The main resource's error status, or 0 when its response is no error.
// Built-in and substituted pages have no HTTP response and read as 0.
unsigned error_status(WebKitWebResource* resource)
{
    auto* response = resource ? webkit_web_resource_get_response(resource) : nullptr;
    auto const status = response ? webkit_uri_response_get_status_code(response) : 0;
    return status >= 400 ? status : 0;
}

}

void GtkWebView::check_error_response()
{
    // An error with a page of its own is the service's to show; one with
    // nothing in it would leave a blank window and no way out.
    auto* resource = webkit_web_view_get_main_resource(m_view);
    if (error_status(resource))
        webkit_web_resource_get_data(resource, m_cancellable, on_main_resource_data, this);
}

void GtkWebView::on_main_resource_data(GObject* resource, GAsyncResult* result, gpointer data) noexcept
{
    gsize length = 0;
    GError* error = nullptr;
    guchar* bytes = webkit_web_resource_get_data_finish(WEBKIT_WEB_RESOURCE(resource), result, &length, &error);
    bool const cancelled = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
    g_clear_error(&error);
    auto* main = WEBKIT_WEB_RESOURCE(resource);
    bool const blank = is_empty_error_response(error_status(main),
        std::string_view(reinterpret_cast<char const*>(bytes), bytes ? length : 0));
    g_free(bytes);
    if (cancelled)
        return;
    guarded(CALLBACK_NAME, [&] {
        auto& self = *static_cast<GtkWebView*>(data);
        // Still the page the window shows, not one that replaced it since.
        if (!blank || main != webkit_web_view_get_main_resource(self.m_view))
            return;
        auto const* uri = webkit_web_resource_get_uri(main);
        self.show_error_page(ErrorPageKind::HttpError, http_status_detail(error_status(main)), uri ? uri : "");
    });
}

void GtkWebView::on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer data) noexcept
{
    guarded(CALLBACK_NAME, [&] {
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

GtkWidget* GtkWebView::on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer data) noexcept
{
    // window.open() comes here without a new-window decision first.
    guarded(CALLBACK_NAME, [&] {
        auto& self = *static_cast<GtkWebView*>(data);
        if (self.opened_in_browser(action))
            return;
        auto const* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        self.open_instead_of_new_window(uri ? uri : "");
    });
    return nullptr;
}

}
