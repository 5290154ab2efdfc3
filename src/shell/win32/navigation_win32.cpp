// How the main frame moves: each navigation's start under the guard, a
// click handed to the desktop's browser, new-window requests, and the
// commit that page calls are judged by.

#include "web_view.hpp"

#include "page_channel_win32.hpp"
#include "runtime/win32_text.hpp"
#include "sent_away.hpp"

#include <shellapi.h>

#include <string_view>
#include <utility>

namespace mirtelo::shell::win32 {

using runtime::narrow;
using runtime::widen;

std::optional<std::string> Win32WebView::refusal(std::string_view url) const
{
    if (!m_options.navigation_filter || !*m_options.navigation_filter)
        return std::nullopt;
    return (*m_options.navigation_filter)(url);
}

void Win32WebView::report(PageLoadEvent event, std::string url)
{
    if (m_options.page_load_hook && *m_options.page_load_hook)
        (*m_options.page_load_hook)(*this, PageLoadPayload { std::move(url), event });
}

void Win32WebView::navigate(std::string const& url)
{
    if (m_core)
        m_core->Navigate(widen(url).c_str());
}

void Win32WebView::on_content_loading(ICoreWebView2ContentLoadingEventArgs* args)
{
    // A document committed: the page's process is there and answering.
    m_page_unresponsive = false;
    m_page_gone = false;
    // The engine may report the end of a navigation that a newer one
    // replaced after that one has started: only the watched one counts.
    UINT64 id = 0;
    if (args && SUCCEEDED(args->get_NavigationId(&id)) && id == m_watched_navigation)
        stop_watching_load();
    if (m_channel)
        m_channel->page_committed();
    show_unread_count();
    // The page that asked for full screen is gone.
    carry_out(m_page_full_screen.page_lost());
    CoTaskString source;
    if (m_core && SUCCEEDED(m_core->get_Source(source.put())))
        m_engine_update.page_committed(narrow(source.text()));
}

void Win32WebView::on_navigation_starting(ICoreWebView2NavigationStartingEventArgs* args)
{
    // Asked for the main frame only, before the request is sent, and again
    // for every server redirect: nothing of a refused page ever runs.
    CoTaskString uri;
    args->get_Uri(uri.put());
    auto url = narrow(uri.text());
    if (url == close_address()) {
        // The page's beforeunload let the window go. Nothing is loaded
        // there, whether the window is still asking or has its answer.
        args->put_Cancel(TRUE);
        if (m_close.asking())
            close_now();
        return;
    }
    if (url == leave_check_address()) {
        // The page's beforeunload let it go without asking anyone.
        args->put_Cancel(TRUE);
        if (m_engine_update.asking())
            page_answered_move(PageActivation::None);
        return;
    }
    if (auto action = user_action(args, url); action && answered_outside_the_window(*action, url)) {
        // The window stays exactly where it was.
        args->put_Cancel(TRUE);
        return;
    }

    // The start page's own navigation is the first. From the next one on, a
    // page other than the start page may paint, and the logo must not show
    // through it; the start page has painted its own logo by then.
    if (m_first_look && ++m_navigations_started > 1)
        m_first_look.reset();

    BOOL redirected = FALSE;
    args->get_IsRedirected(&redirected);
    if (!redirected)
        m_set_out_from = url;
    if (auto replacement = refusal(url)) {
        args->put_Cancel(TRUE);
        // Started once this handler has returned: a navigation begun from
        // inside it would race the one being cancelled.
        if (answer_refused_load(m_set_out_from, *replacement) == RefusedLoad::ShowErrorPage)
            m_options.post([this, target = std::move(*replacement)] {
                show_error_page(ErrorPageKind::HttpError, SENT_AWAY_DETAIL, target);
            });
        else
            m_options.post([this, target = std::move(*replacement)] { navigate(target); });
        return;
    }
    m_loading_url = url;
    // The error page's own load is answered here, not by the network.
    if (m_error_page && !m_error_page->served && m_error_page->url == url) {
        stop_watching_load();
    } else {
        // A form that posts is never sent again without the user: started
        // again as a plain load it would arrive as a GET, without its data.
        watch_load(url, may_send_a_body(args) ? LoadWatch::Resend::Never : LoadWatch::Resend::Allowed);
        args->get_NavigationId(&m_watched_navigation);
    }
    if (!redirected)
        report(PageLoadEvent::Started, std::move(url));
}

std::optional<UserAction> Win32WebView::user_action(ICoreWebView2NavigationStartingEventArgs* args, std::string const& url)
{
    // The engine counts its host's own navigations as the user's too; the
    // client starts them only towards addresses the guard admits, which
    // are never handed out.
    BOOL user = FALSE;
    BOOL redirected = FALSE;
    args->get_IsUserInitiated(&user);
    args->get_IsRedirected(&redirected);
    if (!user || redirected)
        return std::nullopt;
    // A file dropped where the page does not take it: the engine would
    // open it in place of the page.
    auto const action = user_action_of_navigation(url);
    if (action == UserAction::Drop)
        return action;
    // Handed to the browser, what a form posts would be lost, so it stays
    // with the guard.
    if (may_send_a_body(args))
        return std::nullopt;
    return action;
}

bool Win32WebView::may_send_a_body(ICoreWebView2NavigationStartingEventArgs* args)
{
    // The event carries no method; a form sends its body with a type.
    // Headers that cannot be read say nothing either way, and count as a
    // body: keeping it is always the safe side.
    ComPtr<ICoreWebView2HttpRequestHeaders> headers;
    if (FAILED(args->get_RequestHeaders(headers.put())) || !headers)
        return true;
    BOOL has_body = FALSE;
    return FAILED(headers->Contains(L"Content-Type", &has_body)) || has_body;
}

bool Win32WebView::answered_outside_the_window(UserAction action, std::string const& url)
{
    auto const answer = answer_of(m_options.user_navigation, action, url);
    if (answer != UserNavigation::OpenInBrowser)
        return answer == UserNavigation::Stay;
    // The desktop's handler for the scheme, with the address as the item to
    // open, never as part of a command line. The policy lets only http,
    // https and mailto addresses through.
    ShellExecuteW(m_window, L"open", widen(url).c_str(), nullptr, nullptr, SW_SHOWNORMAL);
    return true;
}

void Win32WebView::on_new_window_requested(ICoreWebView2NewWindowRequestedEventArgs* args)
{
    // A second view would be a window that nothing guards. Handled without
    // a new window, the request opens nothing; an address the filter lets
    // in opens in this view instead.
    args->put_Handled(TRUE);
    CoTaskString uri;
    args->get_Uri(uri.put());
    auto url = narrow(uri.text());
    // A target=_blank link or window.open from the user's click.
    BOOL user = FALSE;
    args->get_IsUserInitiated(&user);
    if (user && answered_outside_the_window(UserAction::FollowLink, url))
        return;
    if (url.empty() || refusal(url))
        return;
    m_options.post([this, url = std::move(url)] { navigate(url); });
}

void Win32WebView::on_external_scheme(ICoreWebView2LaunchingExternalUriSchemeEventArgs* args)
{
    // The runtime's own question ("open this program?") never shows: the
    // client's rule for links decides, as it does for a click, and only a
    // launch the user started is handed out.
    args->put_Cancel(TRUE);
    CoTaskString uri;
    BOOL user = FALSE;
    if (FAILED(args->get_Uri(uri.put())) || FAILED(args->get_IsUserInitiated(&user)) || !user)
        return;
    answered_outside_the_window(UserAction::FollowLink, narrow(uri.text()));
}

}
