#include "web_view.hpp"

#include "browser_keys.hpp"
#include "build_settings.hpp"
#include "downloads_win32.hpp"
#include "permissions_win32.hpp"
#include "error_page.hpp"
#include "page_channel_win32.hpp"
#include "permissions.hpp"
#include "runtime/win32_text.hpp"
#include "runtime_check.hpp"
#include "warm_up.hpp"

#include <objbase.h>
#include <shellapi.h>

#include <array>
#include <cstring>
#include <iterator>
#include <map>
#include <span>
#include <string_view>
#include <utility>

namespace mirtelo::shell::win32 {

namespace {

using runtime::narrow;
using runtime::widen;

// A stream over a copy of bytes, for the engine to read at its own pace.
ComPtr<IStream> memory_stream(Bytes const& bytes)
{
    HGLOBAL memory = GlobalAlloc(GMEM_MOVEABLE, bytes.size() ? bytes.size() : 1);
    if (!memory)
        return {};
    if (void* at = GlobalLock(memory)) {
        if (!bytes.empty())
            std::memcpy(at, bytes.data(), bytes.size());
        GlobalUnlock(memory);
    }
    ComPtr<IStream> stream;
    if (FAILED(CreateStreamOnHGlobal(memory, TRUE, stream.put()))) {
        GlobalFree(memory);
        return {};
    }
    // The memory block may be larger than asked for; the stream ends where
    // the bytes do.
    ULARGE_INTEGER size {};
    size.QuadPart = bytes.size();
    stream->SetSize(size);
    return stream;
}

std::string hresult_text(HRESULT result)
{
    return runtime::windows_error_text(static_cast<unsigned long>(result));
}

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

// Where the window sends its page to ask it whether it may close. The
// engine runs the page's beforeunload before it starts a navigation that
// the host asked for, so the start of this one says that the page let the
// window go; it is cancelled there and nothing is ever loaded.
constexpr std::string_view CLOSE_ADDRESS_PATH = "/closing";

std::string close_address() { return std::string(BUILT_IN_ORIGIN) + std::string(CLOSE_ADDRESS_PATH); }

constexpr wchar_t const* LEAVE_QUESTION = L"Sair desta página?\n\nO que você escreveu nela pode não ter sido salvo.";

// Tasks that run on this thread after a delay. A thread timer's message
// carries nothing but its id, so the tasks wait here under it.
struct TimedTask {
    void const* owner;
    std::function<void()> task;
};

std::map<UINT_PTR, TimedTask>& timed_tasks()
{
    static std::map<UINT_PTR, TimedTask> tasks;
    return tasks;
}

void CALLBACK run_timed_task(HWND, UINT, UINT_PTR id, DWORD) noexcept
{
    KillTimer(nullptr, id);
    auto node = timed_tasks().extract(id);
    if (!node.empty())
        guarded_callback("a timed task", [&] { node.mapped().task(); });
}

void run_later(void const* owner, std::chrono::milliseconds delay, std::function<void()> task)
{
    if (UINT_PTR const id = SetTimer(nullptr, 0, static_cast<UINT>(delay.count()), run_timed_task))
        timed_tasks()[id] = TimedTask { owner, std::move(task) };
}

void cancel_timed_tasks(void const* owner)
{
    std::erase_if(timed_tasks(), [&](auto const& entry) {
        if (entry.second.owner != owner)
            return false;
        KillTimer(nullptr, entry.first);
        return true;
    });
}

bool is_down(int key) { return (GetKeyState(key) & 0x8000) != 0; }

}

Win32WebView::Win32WebView(HWND window, WebView2Loader loader, WebViewOptions options)
    : m_window(window)
    , m_loader(std::move(loader))
    , m_options(std::move(options))
{
    // The start page's first look, only where the start page is what comes
    // first. Made before the window is shown, so it is in its first frame.
    if (m_options.context && m_options.start_url == std::string(BUILT_IN_ORIGIN) + "/") {
        auto logo = m_options.context->assets.get("/logo.png");
        if (logo && *logo)
            m_first_look = FirstLook::create(m_window, **logo, m_options.background_color);
    }
}

Win32WebView::~Win32WebView()
{
    m_permissions.reset();
    m_downloads.reset();
    m_network_watch.reset();
    stop_watching_load();
    cancel_timed_tasks(this);
    m_channel.reset();
    if (m_controller)
        m_controller->Close();
}

void Win32WebView::start_creation(std::function<void(std::string)> finished)
{
    auto const* folder = m_options.user_data_folder ? m_options.user_data_folder->c_str() : nullptr;
    // The window may close, or the engine be given up, before the engine
    // answers: its answer then finds nothing to set up.
    auto current = [this, alive = std::weak_ptr<char>(m_alive), engine = ++m_engine] {
        return !alive.expired() && engine == m_engine;
    };
    auto environment_created = make_handler<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler, HRESULT,
        ICoreWebView2Environment*>(IID_ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler,
        "the web view environment's creation", [this, finished, current](HRESULT result, ICoreWebView2Environment* environment) {
            if (!current())
                return;
            if (FAILED(result) || !environment) {
                finished("the WebView2 environment could not be created: " + hresult_text(result));
                return;
            }
            environment->AddRef();
            m_environment = ComPtr<ICoreWebView2Environment>::adopt(environment);
            auto controller_created = make_handler<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler, HRESULT,
                ICoreWebView2Controller*>(IID_ICoreWebView2CreateCoreWebView2ControllerCompletedHandler,
                "the web view controller's creation", [this, finished, current](HRESULT done, ICoreWebView2Controller* controller) {
                    if (!current()) {
                        if (SUCCEEDED(done) && controller)
                            controller->Close();
                        return;
                    }
                    if (FAILED(done) || !controller) {
                        finished("the WebView2 controller could not be created: " + hresult_text(done));
                        return;
                    }
                    controller->AddRef();
                    set_up(ComPtr<ICoreWebView2Controller>::adopt(controller));
                    finished({});
                });
            HRESULT const started = m_environment->CreateCoreWebView2Controller(m_window, controller_created.get());
            if (FAILED(started))
                finished("the WebView2 controller could not be created: " + hresult_text(started));
        });
    HRESULT const started = m_loader.create_environment(folder, environment_created.get());
    if (FAILED(started))
        finished("the WebView2 environment could not be created: " + hresult_text(started));
}

void Win32WebView::set_up(ComPtr<ICoreWebView2Controller> controller)
{
    m_controller = std::move(controller);
    if (FAILED(m_controller->get_CoreWebView2(m_core.put())) || !m_core)
        runtime::fatal("Failed to setup app: the WebView2 controller holds no web view");

    // Before anything is drawn or loaded, so that no frame is ever white.
    if (auto controller2 = m_controller.query<ICoreWebView2Controller2>(IID_ICoreWebView2Controller2)) {
        auto const& color = m_options.background_color;
        controller2->put_DefaultBackgroundColor(COREWEBVIEW2_COLOR { color.alpha, color.red, color.green, color.blue });
    }
    apply_settings();
    add_handlers();
    // Its scripts must be in place before the first document is created.
    m_channel = std::make_unique<PageChannelWin32>(*m_options.context, m_options.page_call_key, *this, m_window);
    m_downloads = Downloads::attach(m_core.get(), m_window, m_options.navigation_filter, m_options.post);
    m_permissions = PagePermissions::attach(m_core.get(), m_window, m_options.post);
    fit_to_window();
    navigate(m_options.start_url);
}

void Win32WebView::apply_settings()
{
    ComPtr<ICoreWebView2Settings> settings;
    if (FAILED(m_core->get_Settings(settings.put())) || !settings)
        runtime::fatal("Failed to setup app: the web view's settings cannot be read");
    settings->put_IsScriptEnabled(m_options.scripts_enabled);
    settings->put_IsWebMessageEnabled(TRUE);
    settings->put_AreDefaultScriptDialogsEnabled(TRUE);
    settings->put_IsStatusBarEnabled(FALSE);
    settings->put_AreDevToolsEnabled(m_options.developer_tools);
    // Without the developer tools the default menu has no "Inspect".
    settings->put_AreDefaultContextMenusEnabled(TRUE);
    settings->put_IsZoomControlEnabled(m_options.zoom_hotkeys_enabled);
    settings->put_AreHostObjectsAllowed(FALSE);
    // The client's own error page replaces the engine's.
    settings->put_IsBuiltInErrorPageEnabled(FALSE);
    if (m_options.user_agent) {
        if (auto settings2 = settings.query<ICoreWebView2Settings2>(IID_ICoreWebView2Settings2))
            settings2->put_UserAgent(widen(*m_options.user_agent).c_str());
    }
    if (auto settings3 = settings.query<ICoreWebView2Settings3>(IID_ICoreWebView2Settings3))
        settings3->put_AreBrowserAcceleratorKeysEnabled(TRUE);
    if (auto settings4 = settings.query<ICoreWebView2Settings4>(IID_ICoreWebView2Settings4))
        settings4->put_IsGeneralAutofillEnabled(m_options.general_autofill_enabled);
}

void Win32WebView::add_handlers()
{
    if (!m_network_watch)
        m_network_watch = std::make_unique<NetworkWatch>(m_options.post, [this] { on_network_changed(); });
    EventRegistrationToken token {};
    m_core->add_NavigationStarting(
        make_handler<ICoreWebView2NavigationStartingEventHandler, ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs*>(
            IID_ICoreWebView2NavigationStartingEventHandler, "a navigation's start",
            [this](ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs* args) { on_navigation_starting(args); })
            .get(),
        &token);
    m_core->add_ContentLoading(
        make_handler<ICoreWebView2ContentLoadingEventHandler, ICoreWebView2*, ICoreWebView2ContentLoadingEventArgs*>(
            IID_ICoreWebView2ContentLoadingEventHandler, "a document's commit",
            [this](ICoreWebView2*, ICoreWebView2ContentLoadingEventArgs* args) { on_content_loading(args); })
            .get(),
        &token);
    m_core->add_NavigationCompleted(
        make_handler<ICoreWebView2NavigationCompletedEventHandler, ICoreWebView2*, ICoreWebView2NavigationCompletedEventArgs*>(
            IID_ICoreWebView2NavigationCompletedEventHandler, "a navigation's end",
            [this](ICoreWebView2*, ICoreWebView2NavigationCompletedEventArgs* args) { on_navigation_completed(args); })
            .get(),
        &token);
    m_core->add_NewWindowRequested(
        make_handler<ICoreWebView2NewWindowRequestedEventHandler, ICoreWebView2*, ICoreWebView2NewWindowRequestedEventArgs*>(
            IID_ICoreWebView2NewWindowRequestedEventHandler, "a new-window request",
            [this](ICoreWebView2*, ICoreWebView2NewWindowRequestedEventArgs* args) { on_new_window_requested(args); })
            .get(),
        &token);
    m_core->add_ProcessFailed(
        make_handler<ICoreWebView2ProcessFailedEventHandler, ICoreWebView2*, ICoreWebView2ProcessFailedEventArgs*>(
            IID_ICoreWebView2ProcessFailedEventHandler, "a failed engine process",
            [this, engine = m_engine](ICoreWebView2*, ICoreWebView2ProcessFailedEventArgs* args) {
                if (engine == m_engine)
                    on_process_failed(args);
            })
            .get(),
        &token);
    m_core->add_WebResourceRequested(
        make_handler<ICoreWebView2WebResourceRequestedEventHandler, ICoreWebView2*, ICoreWebView2WebResourceRequestedEventArgs*>(
            IID_ICoreWebView2WebResourceRequestedEventHandler, "a built-in content request",
            [this](ICoreWebView2*, ICoreWebView2WebResourceRequestedEventArgs* args) { on_web_resource_requested(args); })
            .get(),
        &token);
    m_core->add_ScriptDialogOpening(
        make_handler<ICoreWebView2ScriptDialogOpeningEventHandler, ICoreWebView2*, ICoreWebView2ScriptDialogOpeningEventArgs*>(
            IID_ICoreWebView2ScriptDialogOpeningEventHandler, "a script dialog",
            [this](ICoreWebView2*, ICoreWebView2ScriptDialogOpeningEventArgs* args) { on_script_dialog(args); })
            .get(),
        &token);
    // The one place where this engine version shows a response's status and
    // body to the host.
    if (auto core2 = m_core.query<ICoreWebView2_2>(IID_ICoreWebView2_2)) {
        core2->add_WebResourceResponseReceived(
            make_handler<ICoreWebView2WebResourceResponseReceivedEventHandler, ICoreWebView2*,
                ICoreWebView2WebResourceResponseReceivedEventArgs*>(IID_ICoreWebView2WebResourceResponseReceivedEventHandler,
                "a response", [this](ICoreWebView2*, ICoreWebView2WebResourceResponseReceivedEventArgs* args) {
                    on_response_received(args);
                })
                .get(),
            &token);
    }
    m_controller->add_AcceleratorKeyPressed(
        make_handler<ICoreWebView2AcceleratorKeyPressedEventHandler, ICoreWebView2Controller*, ICoreWebView2AcceleratorKeyPressedEventArgs*>(
            IID_ICoreWebView2AcceleratorKeyPressedEventHandler, "a browser key",
            [this](ICoreWebView2Controller*, ICoreWebView2AcceleratorKeyPressedEventArgs* args) { on_accelerator_key(args); })
            .get(),
        &token);
    // Every request of the built-in origin, whatever asks for it: documents,
    // images, scripts, fetches.
    auto const filter = widen(BUILT_IN_ORIGIN) + L"/*";
    m_core->AddWebResourceRequestedFilter(filter.c_str(), COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL);
}

void Win32WebView::evaluate_script(std::string_view script)
{
    if (!m_core)
        return;
    auto done = make_handler<ICoreWebView2ExecuteScriptCompletedHandler, HRESULT, LPCWSTR>(
        IID_ICoreWebView2ExecuteScriptCompletedHandler, "a script's end", [](HRESULT, LPCWSTR) { });
    m_core->ExecuteScript(widen(script).c_str(), done.get());
}

void Win32WebView::fit_to_window()
{
    if (m_controller) {
        // A minimized window shows nothing, and a hidden view stops drawing.
        if (IsIconic(m_window)) {
            m_controller->put_IsVisible(FALSE);
            return;
        }
        RECT bounds {};
        GetClientRect(m_window, &bounds);
        m_controller->put_Bounds(bounds);
        m_controller->put_IsVisible(TRUE);
    }
    // Last, so that it ends above whatever the engine did with its windows.
    if (m_first_look)
        m_first_look->fit();
    if (m_engine_failure)
        m_engine_failure->fit();
}

void Win32WebView::window_moved()
{
    if (m_controller)
        m_controller->NotifyParentWindowPositionChanged();
}

void Win32WebView::window_activated()
{
    if (m_controller)
        m_controller->MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC);
    if (m_engine_failure)
        m_engine_failure->take_focus();
}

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
    if (is_click_on_a_link(args) && opened_in_browser(url)) {
        // The window stays exactly where it was.
        args->put_Cancel(TRUE);
        return;
    }

    // The start page's own navigation is the first. From the next one on, a
    // page other than the start page may paint, and the logo must not show
    // through it; the start page has painted its own logo by then.
    if (m_first_look && ++m_navigations_started > 1)
        m_first_look.reset();

    if (auto replacement = refusal(url)) {
        args->put_Cancel(TRUE);
        // Started once this handler has returned: a navigation begun from
        // inside it would race the one being cancelled.
        m_options.post([this, target = std::move(*replacement)] { navigate(target); });
        return;
    }
    BOOL redirected = FALSE;
    args->get_IsRedirected(&redirected);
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

void Win32WebView::show_error_page(ErrorPageKind kind, std::string_view detail, std::string const& url)
{
    if (url.empty() || !m_core)
        return;
    stop_watching_load();
    // Shown under the address, so that the page's retry reloads it: the
    // view loads that address again and the request is answered with the
    // error page, once.
    m_error_page = ErrorPage { url, render_error_page(kind, detail, m_failures.failed(kind, url)), false };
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

bool Win32WebView::is_click_on_a_link(ICoreWebView2NavigationStartingEventArgs* args)
{
    // The engine counts its host's own navigations as the user's too; the
    // client starts them only towards addresses the guard admits, which
    // are never handed out.
    BOOL user = FALSE;
    BOOL redirected = FALSE;
    args->get_IsUserInitiated(&user);
    args->get_IsRedirected(&redirected);
    if (!user || redirected)
        return false;
    // Handed to the browser, what a form posts would be lost, so it stays
    // with the guard.
    return !may_send_a_body(args);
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

bool Win32WebView::opened_in_browser(std::string const& url)
{
    if (!m_options.external_links || !*m_options.external_links || !(*m_options.external_links)(url))
        return false;
    // The desktop's handler for the scheme, with the address as the item to
    // open, never as part of a command line. The policy lets only http and
    // https addresses through.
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
    if (user && opened_in_browser(url))
        return;
    if (url.empty() || refusal(url))
        return;
    m_options.post([this, url = std::move(url)] { navigate(url); });
}

void Win32WebView::on_process_failed(ICoreWebView2ProcessFailedEventArgs* args)
{
    auto kind = COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED;
    args->get_ProcessFailedKind(&kind);
    switch (kind) {
    case COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED: {
        // The view shows nothing any more.
        m_page_gone = true;
        auto reason = COREWEBVIEW2_PROCESS_FAILED_REASON_UNEXPECTED;
        ComPtr<ICoreWebView2ProcessFailedEventArgs> held;
        args->AddRef();
        held = ComPtr<ICoreWebView2ProcessFailedEventArgs>::adopt(args);
        if (auto args2 = held.query<ICoreWebView2ProcessFailedEventArgs2>(IID_ICoreWebView2ProcessFailedEventArgs2))
            args2->get_Reason(&reason);
        // The end of a stuck page that the client reloaded is its own doing,
        // and not the page's: it is neither counted nor met with the error
        // page.
        bool const asked_for = std::exchange(m_ending_stuck_page, false);
        if (asked_for || m_crash_loop.process_ended(std::chrono::steady_clock::now()) == CrashResponse::Reload) {
            m_options.post([this] {
                if (m_core)
                    m_core->Reload();
            });
            break;
        }
        CoTaskString source;
        m_core->get_Source(source.put());
        auto url = narrow(source.text());
        if (url.empty())
            url = m_loading_url;
        show_error_page(ErrorPageKind::PageCrashed,
            process_end_detail(reason == COREWEBVIEW2_PROCESS_FAILED_REASON_OUT_OF_MEMORY ? ProcessEnd::OutOfMemory : ProcessEnd::Crashed),
            url);
        break;
    }
    case COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_UNRESPONSIVE:
        m_page_unresponsive = true;
        m_options.post([this] { ask_to_reload(); });
        break;
    case COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED:
        // Every object of the engine is dead. An end while the window closes
        // is the close's own doing, and needs no new engine.
        if (!m_close.has_agreed()) {
            m_options.post([this, engine = m_engine] {
                if (engine == m_engine)
                    engine_ended();
            });
        }
        break;
    default:
        // Frames, the GPU and helper processes: the engine restarts those
        // itself and the page goes on.
        break;
    }
}

void Win32WebView::engine_ended()
{
    drop_engine();
    if (m_browser_restarts.process_ended(BrowserRestarts::Clock::now()) == BrowserEndResponse::StartAgain) {
        start_engine();
        return;
    }
    m_first_look.reset();
    m_engine_failure = EngineFailure::show(m_window, m_options.background_color,
        EngineFailure::Answers {
            .try_again =
                [this] {
                    // A second press before the first was handled finds
                    // the engine already on its way.
                    if (!m_engine_failure)
                        return;
                    m_engine_failure.reset();
                    m_browser_restarts.start_over();
                    start_engine();
                },
            // Through the window's own close, as the close button does.
            .close = [this] { PostMessageW(m_window, WM_CLOSE, 0, 0); },
        },
        m_options.post);
}

void Win32WebView::drop_engine()
{
    ++m_engine;
    stop_watching_load();
    m_permissions.reset();
    m_downloads.reset();
    m_channel.reset();
    if (m_controller)
        m_controller->Close();
    m_core.reset();
    m_controller.reset();
    m_environment.reset();
    m_error_page.reset();
}

void Win32WebView::start_engine()
{
    start_creation([this](std::string why) {
        // An engine that cannot be made has ended as surely as one whose
        // browser process exited, and is counted the same way.
        if (!why.empty()) {
            m_options.post([this, engine = m_engine] {
                if (engine == m_engine)
                    engine_ended();
            });
        }
    });
}

void Win32WebView::ask_to_reload()
{
    if (m_asking_to_reload || !m_core)
        return;
    m_asking_to_reload = true;
    wchar_t title[256] {};
    GetWindowTextW(m_window, title, static_cast<int>(std::size(title)));
    int const answer = MessageBoxW(m_window, L"A página não está respondendo.\n\nDeseja recarregá-la?", title,
        MB_YESNO | MB_ICONWARNING);
    m_asking_to_reload = false;
    if (answer == IDYES && m_core) {
        m_ending_stuck_page = true;
        m_core->Reload();
    }
}

bool Win32WebView::ask_to_close()
{
    // The page's question is up: the user's answer decides.
    if (m_close.question_showing())
        return true;
    if (m_close.requested(m_core && !m_page_unresponsive && !m_page_gone) == CloseStep::CloseNow)
        return false;
    // This engine hands the page's beforeunload question to the host only
    // while its own dialogs are off; the client then asks it itself and
    // knows that the user is being asked.
    allow_engine_dialogs(false);
    unsigned const ask = ++m_close_ask;
    run_later(this, CLOSE_ANSWER_TIMEOUT, [this, ask] {
        if (ask == m_close_ask && m_close.answer_overdue())
            close_now();
    });
    navigate(close_address());
    return true;
}

void Win32WebView::close_now()
{
    m_close.agreed();
    // Through the window's own close, now without asking: whatever the
    // window does when it closes happens once, in one place.
    PostMessageW(m_window, WM_CLOSE, 0, 0);
}

void Win32WebView::allow_engine_dialogs(bool allowed)
{
    ComPtr<ICoreWebView2Settings> settings;
    if (m_core && SUCCEEDED(m_core->get_Settings(settings.put())) && settings)
        settings->put_AreDefaultScriptDialogsEnabled(allowed);
}

void Win32WebView::on_script_dialog(ICoreWebView2ScriptDialogOpeningEventArgs* args)
{
    // Only while the window asks its page are the engine's own dialogs off.
    // Whatever else a page asks then is dismissed; it is closing.
    auto kind = COREWEBVIEW2_SCRIPT_DIALOG_KIND_ALERT;
    args->get_Kind(&kind);
    if (kind != COREWEBVIEW2_SCRIPT_DIALOG_KIND_BEFOREUNLOAD || !m_close.asking())
        return;
    m_close.question_shown();
    ComPtr<ICoreWebView2Deferral> deferral;
    args->GetDeferral(deferral.put());
    args->AddRef();
    auto held = ComPtr<ICoreWebView2ScriptDialogOpeningEventArgs>::adopt(args);
    // Asked once this handler has returned, so that the engine is not held
    // inside it while the user thinks.
    m_options.post([this, held, deferral] { ask_about_leaving(held, deferral); });
}

void Win32WebView::ask_about_leaving(ComPtr<ICoreWebView2ScriptDialogOpeningEventArgs> args, ComPtr<ICoreWebView2Deferral> deferral)
{
    wchar_t title[256] {};
    GetWindowTextW(m_window, title, static_cast<int>(std::size(title)));
    // Staying is the default: a reflexive Return keeps what the user wrote.
    int const answer = MessageBoxW(m_window, LEAVE_QUESTION, title, MB_YESNO | MB_ICONWARNING | MB_DEFBUTTON2);
    bool const leave = answer == IDYES;
    if (leave)
        args->Accept();
    if (deferral)
        deferral->Complete();
    if (leave) {
        close_now();
        return;
    }
    // The engine drops the navigation; the page goes on as it was.
    m_close.stayed();
    allow_engine_dialogs(true);
}

void Win32WebView::on_web_resource_requested(ICoreWebView2WebResourceRequestedEventArgs* args)
{
    ComPtr<ICoreWebView2WebResourceRequest> request;
    if (FAILED(args->get_Request(request.put())) || !request)
        return;
    CoTaskString uri;
    request->get_Uri(uri.put());
    auto const url = narrow(uri.text());

    int status = 200;
    wchar_t const* reason = L"OK";
    std::string content_type;
    Bytes body;
    bool built_in = false;
    if (m_error_page && !m_error_page->served && m_error_page->url == url) {
        m_error_page->served = true;
        m_core->RemoveWebResourceRequestedFilter(uri.text().c_str(), COREWEBVIEW2_WEB_RESOURCE_CONTEXT_DOCUMENT);
        content_type = "text/html; charset=utf-8";
        body.assign(m_error_page->html.begin(), m_error_page->html.end());
    } else if (auto path = content_request_path(url, MAPPED_HOST_CONTENT_ORIGIN)) {
        // Answered from the asset table only; nothing is ever read from disk.
        built_in = true;
        auto served = m_options.context->assets.resolve(*path);
        if (served && served->has_value()) {
            content_type = (*served)->mime_type;
            body = std::move((*served)->content);
        } else {
            status = served ? 404 : 500;
            reason = served ? L"Not Found" : L"Internal Server Error";
            content_type = "text/plain; charset=utf-8";
            std::string_view const text = served ? "no built-in asset answers this path" : "built-in content could not be read";
            body.assign(text.begin(), text.end());
        }
    } else {
        // Not ours: the engine loads it as usual.
        return;
    }

    auto stream = memory_stream(body);
    std::string header_lines = "Content-Type: " + content_type;
    // The start page asks the engine to make the login page's connection
    // while it waits; offline it asks the network nothing.
    if (built_in && warms_up_connection(content_type) && NetworkWatch::available())
        header_lines += "\r\n" + std::string(WARM_UP_HEADER_NAME) + ": " + warm_up_header_value(build::SERVICE_HOST);
    auto const headers = widen(header_lines);
    ComPtr<ICoreWebView2WebResourceResponse> response;
    if (stream && SUCCEEDED(m_environment->CreateWebResourceResponse(stream.get(), status, reason, headers.c_str(), response.put())))
        args->put_Response(response.get());
}

void Win32WebView::on_accelerator_key(ICoreWebView2AcceleratorKeyPressedEventArgs* args)
{
    auto kind = COREWEBVIEW2_KEY_EVENT_KIND_KEY_UP;
    args->get_KeyEventKind(&kind);
    if (kind != COREWEBVIEW2_KEY_EVENT_KIND_KEY_DOWN && kind != COREWEBVIEW2_KEY_EVENT_KIND_SYSTEM_KEY_DOWN)
        return;
    UINT key = 0;
    args->get_VirtualKey(&key);
    // Find, reload, print, back and forward are the engine's own and act on
    // the service's page; only keys that would leave it are taken away.
    KeyOptions const options { .developer_tools = m_options.developer_tools, .zoom_enabled = m_options.zoom_hotkeys_enabled };
    if (engine_must_not_handle(key, is_down(VK_CONTROL), is_down(VK_SHIFT), is_down(VK_MENU), options))
        args->put_Handled(TRUE);
}

Result<std::unique_ptr<Win32WebView>> create_web_view(HWND window, WebViewOptions options)
{
    auto loader = WebView2Loader::load();
    if (!loader)
        return loader.error();
    auto version = loader->available_runtime_version();
    if (!version) {
        show_runtime_missing_dialog();
        return make_error("could not find the WebView2 runtime, so window \"" + options.window_label + "\" has no web view");
    }

    std::unique_ptr<Win32WebView> view(new Win32WebView(window, std::move(loader).value(), std::move(options)));
    view->m_runtime_version = std::move(*version);
    // The engine answers through this thread's messages, so they are pumped
    // here until it has; the window is still hidden.
    bool done = false;
    std::string failure;
    view->start_creation([&](std::string why) {
        done = true;
        failure = std::move(why);
    });
    while (!done) {
        MSG message {};
        BOOL const got = GetMessageW(&message, nullptr, 0, 0);
        if (got == 0) {
            PostQuitMessage(static_cast<int>(message.wParam));
            return make_error("the message loop ended while the web view was being created");
        }
        if (got == -1)
            return make_error("the message loop failed while the web view was being created");
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
    if (!failure.empty())
        return make_error(failure + " (window \"" + view->m_options.window_label + "\")");
    return view;
}

}
