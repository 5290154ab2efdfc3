// A main-frame load that fails, stalls or ends in an empty error response
// is answered with the client's error page under its address, which comes
// back by itself on the back-off or when the network does.

#include "gtk_web_view.hpp"

#include "error_page.hpp"
#include "first_frame.hpp"
#include "glib_support.hpp"
#include "runtime/random.hpp"
#include "sent_away.hpp"

#include <vector>

namespace mirtelo::shell::gtk {

namespace {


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

// The main resource's error status, or 0 when its response is no error.
// Built-in and substituted pages have no HTTP response and read as 0.
unsigned error_status(WebKitWebResource* resource)
{
    auto* response = resource ? webkit_web_resource_get_response(resource) : nullptr;
    auto const status = response ? webkit_uri_response_get_status_code(response) : 0;
    return status >= 400 ? status : 0;
}

}

gboolean GtkWebView::on_load_failed(WebKitWebView* view, WebKitLoadEvent, gchar* uri, GError* error, gpointer data) noexcept
{
    gboolean handled = FALSE;
    guarded(VIEW_CALLBACK_NAME, [&] {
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
    guarded(VIEW_CALLBACK_NAME, [&] {
        // The engine has refused the certificate already; this only says
        // so. The page offers no way past it.
        static_cast<GtkWebView*>(data)->show_error_page(ErrorPageKind::InsecureConnection,
            describe_certificate_problems(errors), uri ? uri : "");
    });
    return TRUE;
}

void GtkWebView::show_error_page(ErrorPageKind kind, std::string_view detail, std::string const& failed_url)
{
    // A load that the service's own login page sent to an address the
    // window refuses, and that failed there, is no failure of that address:
    // under it, the guard would send the window to the login page again, in
    // a loop. It is the service's, and its error page stands under the
    // login page, on the back-off.
    std::string url = failed_url;
    if (auto replacement = refusal(url); replacement && answer_refused_load(m_set_out_from, *replacement) == RefusedLoad::ShowErrorPage) {
        kind = ErrorPageKind::HttpError;
        detail = SENT_AWAY_DETAIL;
        url = *replacement;
    }
    // Shown under that address, so the URL stays the one that failed and a
    // retry reloads it. The address is the document's base too: without one
    // the page is about:blank to its own script, and its retry would reload
    // that blank page instead. The wait is this client's own draw, so that
    // a fleet that failed together does not come back together.
    auto page = render_error_page(kind, detail, retry_delay(m_failures.failed(kind, url), runtime::random_u32()));
    stop_watching_load();
    m_error_page_pending = true;
    // The engine asks no policy decision for this load, so its start would
    // be reported under the last one it asked about: a redirect's target,
    // which the guard would send away.
    m_pending_url = url;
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
    guarded(VIEW_CALLBACK_NAME, [&] {
        auto& self = *static_cast<GtkWebView*>(data);
        if (auto url = self.m_load_watch.network_changed(LoadWatch::Clock::now()))
            self.restart_load(*url);
    });
}

gboolean GtkWebView::on_load_stalled(gpointer data) noexcept
{
    guarded(VIEW_CALLBACK_NAME, [&] {
        auto& self = *static_cast<GtkWebView*>(data);
        self.m_stall_timer = 0;
        if (auto url = self.m_load_watch.stalled(LoadWatch::Clock::now()))
            self.show_error_page(ErrorPageKind::ConnectionFailed, NO_ANSWER_DETAIL, *url);
    });
    return G_SOURCE_REMOVE;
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
    guarded(VIEW_CALLBACK_NAME, [&] {
        auto& self = *static_cast<GtkWebView*>(data);
        // Still the page the window shows, not one that replaced it since.
        if (!blank || main != webkit_web_view_get_main_resource(self.m_view))
            return;
        auto const* uri = webkit_web_resource_get_uri(main);
        self.show_error_page(ErrorPageKind::HttpError, http_status_detail(error_status(main)), uri ? uri : "");
    });
}

}
