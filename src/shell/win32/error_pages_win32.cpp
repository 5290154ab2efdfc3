// A main-frame load that fails, stalls or ends in an empty error response
// is answered with the client's error page under its address, which comes
// back by itself on the back-off or when the network does.

#include "web_view.hpp"

#include "runtime/random.hpp"
#include "runtime/win32_text.hpp"
#include "timed_tasks_win32.hpp"

#include <span>
#include <string_view>
#include <utility>

namespace mirtelo::shell::win32 {

namespace {

// The engine names a failed load by a status only; this is the reason the
// error page shows under its own Portuguese text.
std::string_view web_error_text(COREWEBVIEW2_WEB_ERROR_STATUS status)
{
    static constexpr std::array<std::string_view, 19> TEXTS { {
        "unknown error",
        "the certificate's name does not match the server",
        "the certificate has expired",
        "the client certificate contains errors",
        "the certificate has been revoked",
        "the certificate is not valid",
        "the server cannot be reached",
        "the connection timed out",
        "the server's response is not valid HTTP",
        "the connection was aborted",
        "the connection was reset",
        "the internet connection is down",
        "the server cannot be connected to",
        "the server's name cannot be resolved",
        "the load was cancelled",
        "the server's redirect failed",
        "an unexpected error occurred",
        "the server asks for credentials",
        "the proxy asks for credentials",
    } };
    auto const index = static_cast<std::size_t>(status);
    return index < TEXTS.size() ? TEXTS[index] : TEXTS[0];
}

// The certificate statuses of a failed load: the engine refused the
// server's certificate, and the page says so with no way past it. A client
// certificate that the server rejects is no fault of the server's
// certificate, and stays a failed connection.
std::optional<CertificateProblem> certificate_problem(COREWEBVIEW2_WEB_ERROR_STATUS status)
{
    switch (status) {
    case COREWEBVIEW2_WEB_ERROR_STATUS_CERTIFICATE_COMMON_NAME_IS_INCORRECT:
        return CertificateProblem::BadIdentity;
    case COREWEBVIEW2_WEB_ERROR_STATUS_CERTIFICATE_EXPIRED:
        return CertificateProblem::Expired;
    case COREWEBVIEW2_WEB_ERROR_STATUS_CERTIFICATE_REVOKED:
        return CertificateProblem::Revoked;
    case COREWEBVIEW2_WEB_ERROR_STATUS_CERTIFICATE_IS_INVALID:
        return CertificateProblem::Invalid;
    default:
        return std::nullopt;
    }
}

// Whether an error response's body shows nothing; read only until
// something shows.
bool shows_nothing(unsigned status, IStream* content)
{
    if (!content)
        return is_empty_error_response(status, {});
    char buffer[4096];
    ULONG got = 0;
    while (SUCCEEDED(content->Read(buffer, sizeof buffer, &got)) && got > 0) {
        if (!is_empty_error_response(status, std::string_view(buffer, got)))
            return false;
    }
    return true;
}

}

using runtime::narrow;
using runtime::widen;

void Win32WebView::on_navigation_completed(ICoreWebView2NavigationCompletedEventArgs* args)
{
    UINT64 id = 0;
    if (SUCCEEDED(args->get_NavigationId(&id)) && id == m_watched_navigation)
        stop_watching_load();
    BOOL success = FALSE;
    args->get_IsSuccess(&success);
    if (success) {
        // A page that loaded: the next failure starts the back-off anew.
        if (m_error_page && m_error_page->served)
            m_error_page.reset();
        else
            m_failures.loaded();
        CoTaskString source;
        m_core->get_Source(source.put());
        report(PageLoadEvent::Finished, narrow(source.text()));
        return;
    }
    auto status = COREWEBVIEW2_WEB_ERROR_STATUS_UNKNOWN;
    args->get_WebErrorStatus(&status);
    // A load whose certificate the client refused ends as the runtime
    // reports a cancelled load; the page still says why.
    if (auto refused = std::exchange(m_refused_certificate, std::nullopt); refused && refused->url == m_loading_url)
        status = refused->status;
    // Refused by the filter, replaced or stopped on purpose: the page that
    // replaced it is on its way.
    if (status == COREWEBVIEW2_WEB_ERROR_STATUS_OPERATION_CANCELED)
        return;
    std::string const url = m_loading_url;
    if (url.empty())
        return;
    if (m_error_page && m_error_page->url == url && !m_error_page->served) {
        // The error page itself could not be shown; trying again would loop.
        m_error_page.reset();
        return;
    }
    if (auto problem = certificate_problem(status))
        show_error_page(ErrorPageKind::InsecureConnection, describe_certificate_problems(std::span(&*problem, 1)), url);
    else
        show_error_page(ErrorPageKind::ConnectionFailed, web_error_text(status), url);
}

void Win32WebView::on_certificate_error(ICoreWebView2ServerCertificateErrorDetectedEventArgs* args)
{
    // Never a way past a certificate the system does not trust: the
    // request is cancelled, for a page and for anything a page loads, and
    // the runtime's own page, which offers to go on, never shows. A page
    // load then ends in the client's error page.
    args->put_Action(COREWEBVIEW2_SERVER_CERTIFICATE_ERROR_ACTION_CANCEL);
    CoTaskString uri;
    auto status = COREWEBVIEW2_WEB_ERROR_STATUS_CERTIFICATE_IS_INVALID;
    if (SUCCEEDED(args->get_RequestUri(uri.put())) && SUCCEEDED(args->get_ErrorStatus(&status)) && certificate_problem(status)
        && narrow(uri.text()) == m_loading_url)
        m_refused_certificate = RefusedCertificate { m_loading_url, status };
}

void Win32WebView::show_error_page(ErrorPageKind kind, std::string_view detail, std::string const& url)
{
    if (url.empty() || !m_core)
        return;
    stop_watching_load();
    // Shown under the address, so that the page's retry reloads it: the
    // view loads that address again and the request is answered with the
    // error page, once.
    // The wait is this client's own draw, so that a fleet that failed
    // together does not come back together.
    auto const retry_after = retry_delay(m_failures.failed(kind, url), runtime::random_u32());
    m_error_page = ErrorPage { url, render_error_page(kind, detail, retry_after), false };
    m_core->AddWebResourceRequestedFilter(widen(url).c_str(), COREWEBVIEW2_WEB_RESOURCE_CONTEXT_DOCUMENT);
    m_options.post([this, url] { navigate(url); });
}

void Win32WebView::watch_load(std::string const& url, LoadWatch::Resend resend)
{
    stop_watching_load();
    // Only what comes over the network can hang on it.
    bool const network = url.starts_with("http://") || url.starts_with("https://");
    if (!network || url.starts_with(std::string(BUILT_IN_ORIGIN) + "/"))
        return;
    m_load_watch.started(url, LoadWatch::Clock::now(), resend);
    // The watch itself knows whether this load is still the one waiting
    // when the time is up: a load that ended or began again since makes
    // the timer's run a no-op.
    run_later(this, LOAD_STALL_BOUND, [this] {
        if (auto stalled = m_load_watch.stalled(LoadWatch::Clock::now()))
            show_error_page(ErrorPageKind::ConnectionFailed, NO_ANSWER_DETAIL, *stalled);
    });
}

void Win32WebView::stop_watching_load() { m_load_watch.ended(); }

void Win32WebView::on_network_changed()
{
    auto url = m_load_watch.network_changed(LoadWatch::Clock::now());
    if (!url || !m_core)
        return;
    // The page being left keeps its place in the history, as the original
    // load would have left it; the start page leaves by replacing itself,
    // so it is asked to do that again.
    CoTaskString source;
    m_core->get_Source(source.put());
    if (narrow(source.text()).starts_with(std::string(BUILT_IN_ORIGIN) + "/")) {
        evaluate_script(location_replace_script(*url));
        return;
    }
    navigate(*url);
}

void Win32WebView::on_response_received(ICoreWebView2WebResourceResponseReceivedEventArgs* args)
{
    // Only the document the view is loading; its resources are the page's
    // own business.
    ComPtr<ICoreWebView2WebResourceRequest> request;
    if (FAILED(args->get_Request(request.put())) || !request)
        return;
    CoTaskString uri;
    request->get_Uri(uri.put());
    auto url = narrow(uri.text());
    if (url.empty() || url != m_loading_url)
        return;
    ComPtr<ICoreWebView2WebResourceResponseView> response;
    if (FAILED(args->get_Response(response.put())) || !response)
        return;
    int status = 0;
    response->get_StatusCode(&status);
    if (status < 400)
        return;
    auto const code = static_cast<unsigned>(status);
    auto got = make_handler<ICoreWebView2WebResourceResponseViewGetContentCompletedHandler, HRESULT, IStream*>(
        IID_ICoreWebView2WebResourceResponseViewGetContentCompletedHandler, "an error response's body",
        [this, url, code](HRESULT result, IStream* content) {
            // A body the engine cannot hand over is not known to be empty:
            // the page stays as the service made it.
            if (FAILED(result) || !shows_nothing(code, content))
                return;
            // Still the page the view is showing, not one that replaced it.
            if (url == m_loading_url)
                show_error_page(ErrorPageKind::HttpError, http_status_detail(code), url);
        });
    response->GetContent(got.get());
}

}
