#include "web_view.hpp"

#include "build_settings.hpp"
#include "downloads_win32.hpp"
#include "error_page.hpp"
#include "page_channel_win32.hpp"
#include "permissions.hpp"
#include "runtime/win32_text.hpp"
#include "runtime_check.hpp"
#include "warm_up.hpp"

#include <objbase.h>

#include <array>
#include <cstring>
#include <iterator>
#include <string_view>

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

// Browser keys that would take the user out of the service or open what
// the client never shows: new windows and tabs, the page's source (a window
// of its own), saving or opening files, the browser's own history,
// downloads, favourites and data pages, its home page, caret browsing. The
// developer tools and zoom keys join them when those are off. Reload, find,
// print, back and forward stay: they act on the service's own pages.
struct BrowserKey {
    UINT key;
    bool control;
    bool shift;
    bool alt;
};

constexpr std::array<BrowserKey, 14> KEYS_THAT_LEAVE { {
    { 'N', true, false, false },
    { 'N', true, true, false },
    { 'T', true, false, false },
    { 'T', true, true, false },
    { 'U', true, false, false },
    { 'S', true, false, false },
    { 'O', true, false, false },
    { 'H', true, false, false },
    { 'J', true, false, false },
    { 'D', true, false, false },
    { 'B', true, true, false },
    { VK_DELETE, true, true, false },
    { VK_HOME, false, false, true },
    { VK_F7, false, false, false },
} };

constexpr std::array<BrowserKey, 5> DEVELOPER_KEYS { {
    { VK_F12, false, false, false },
    { 'I', true, true, false },
    { 'J', true, true, false },
    { 'C', true, true, false },
    { 'K', true, true, false },
} };

// Zoom keys act with or without Shift, which the "+" key needs on many
// layouts.
constexpr std::array<UINT, 6> ZOOM_KEYS { VK_OEM_PLUS, VK_OEM_MINUS, '0', VK_ADD, VK_SUBTRACT, VK_NUMPAD0 };

bool is_down(int key) { return (GetKeyState(key) & 0x8000) != 0; }

bool matches(BrowserKey const& entry, UINT key, bool control, bool shift, bool alt)
{
    return entry.key == key && entry.control == control && entry.shift == shift && entry.alt == alt;
}

}

bool key_leaves_the_service(UINT key, bool control, bool shift, bool alt, bool developer_tools, bool zoom_enabled)
{
    for (auto const& entry : KEYS_THAT_LEAVE) {
        if (matches(entry, key, control, shift, alt))
            return true;
    }
    if (!developer_tools) {
        for (auto const& entry : DEVELOPER_KEYS) {
            if (matches(entry, key, control, shift, alt))
                return true;
        }
    }
    if (!zoom_enabled && control && !alt) {
        for (UINT zoom_key : ZOOM_KEYS) {
            if (zoom_key == key)
                return true;
        }
    }
    return false;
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
    m_downloads.reset();
    m_network_watch.reset();
    stop_watching_load();
    m_channel.reset();
    if (m_controller)
        m_controller->Close();
}

void Win32WebView::start_creation(std::function<void(std::string)> finished)
{
    auto const* folder = m_options.user_data_folder ? m_options.user_data_folder->c_str() : nullptr;
    auto environment_created = make_handler<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler, HRESULT,
        ICoreWebView2Environment*>(IID_ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler,
        "the web view environment's creation", [this, finished](HRESULT result, ICoreWebView2Environment* environment) {
            if (FAILED(result) || !environment) {
                finished("the WebView2 environment could not be created: " + hresult_text(result));
                return;
            }
            environment->AddRef();
            m_environment = ComPtr<ICoreWebView2Environment>::adopt(environment);
            auto controller_created = make_handler<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler, HRESULT,
                ICoreWebView2Controller*>(IID_ICoreWebView2CreateCoreWebView2ControllerCompletedHandler,
                "the web view controller's creation", [this, finished](HRESULT done, ICoreWebView2Controller* controller) {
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
            [this](ICoreWebView2*, ICoreWebView2ProcessFailedEventArgs* args) { on_process_failed(args); })
            .get(),
        &token);
    m_core->add_WebResourceRequested(
        make_handler<ICoreWebView2WebResourceRequestedEventHandler, ICoreWebView2*, ICoreWebView2WebResourceRequestedEventArgs*>(
            IID_ICoreWebView2WebResourceRequestedEventHandler, "a built-in content request",
            [this](ICoreWebView2*, ICoreWebView2WebResourceRequestedEventArgs* args) { on_web_resource_requested(args); })
            .get(),
        &token);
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
    // The start page's own navigation is the first. From the next one on, a
    // page other than the start page may paint, and the logo must not show
    // through it; the start page has painted its own logo by then.
    if (m_first_look && ++m_navigations_started > 1)
        m_first_look.reset();

    // Asked for the main frame only, before the request is sent, and again
    // for every server redirect: nothing of a refused page ever runs.
    CoTaskString uri;
    args->get_Uri(uri.put());
    auto url = narrow(uri.text());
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
        watch_load(url);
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
            m_failures = 0;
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
    show_error_page(url, web_error_text(status));
}

void Win32WebView::show_error_page(std::string const& url, std::string_view detail)
{
    if (url != m_failed_url)
        m_failures = 0;
    m_failed_url = url;
    ++m_failures;
    stop_watching_load();
    // Shown under the failed address, so that the page's retry reloads it:
    // the view loads that address again and the request is answered with
    // the error page, once.
    m_error_page = ErrorPage { url, render_load_error_page(detail, m_failures), false };
    m_core->AddWebResourceRequestedFilter(widen(url).c_str(), COREWEBVIEW2_WEB_RESOURCE_CONTEXT_DOCUMENT);
    m_options.post([this, url] { navigate(url); });
}

void Win32WebView::watch_load(std::string const& url)
{
    stop_watching_load();
    // Only what comes over the network can hang on it.
    bool const network = url.starts_with("http://") || url.starts_with("https://");
    if (!network || url.starts_with(std::string(BUILT_IN_ORIGIN) + "/"))
        return;
    m_load_watch.started(url, LoadWatch::Clock::now());
    auto const bound = static_cast<DWORD>(std::chrono::milliseconds(LOAD_STALL_BOUND).count());
    CreateTimerQueueTimer(&m_stall_timer, nullptr, [](PVOID self, BOOLEAN) {
        auto* view = static_cast<Win32WebView*>(self);
        view->m_options.post([view] { view->on_load_stalled(); });
    }, this, bound, 0, WT_EXECUTEONLYONCE);
}

void Win32WebView::stop_watching_load()
{
    m_load_watch.ended();
    // Waits for a timer callback in progress, which only posts.
    if (m_stall_timer)
        DeleteTimerQueueTimer(nullptr, m_stall_timer, INVALID_HANDLE_VALUE);
    m_stall_timer = nullptr;
}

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
        std::string script = "window.location.replace(\"";
        for (char c : *url) {
            if (c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20)
                continue;
            script += c;
        }
        evaluate_script(script + "\")");
        return;
    }
    navigate(*url);
}

void Win32WebView::on_load_stalled()
{
    if (m_stall_timer)
        DeleteTimerQueueTimer(nullptr, m_stall_timer, nullptr);
    m_stall_timer = nullptr;
    if (auto url = m_load_watch.stalled(LoadWatch::Clock::now()))
        show_error_page(*url, NO_ANSWER_DETAIL);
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
    if (url.empty() || refusal(url))
        return;
    m_options.post([this, url = std::move(url)] { navigate(url); });
}

void Win32WebView::on_process_failed(ICoreWebView2ProcessFailedEventArgs* args)
{
    auto kind = COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED;
    args->get_ProcessFailedKind(&kind);
    switch (kind) {
    case COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED:
        // The view shows nothing any more; the same page comes back.
        m_options.post([this] {
            if (m_core)
                m_core->Reload();
        });
        break;
    case COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_UNRESPONSIVE:
        m_options.post([this] { ask_to_reload(); });
        break;
    case COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED:
        // Every object of the old engine is dead; a new one takes its place
        // in the same window.
        m_options.post([this] { recreate(); });
        break;
    default:
        // Frames, the GPU and helper processes: the engine restarts those
        // itself and the page goes on.
        break;
    }
}

void Win32WebView::recreate()
{
    m_downloads.reset();
    m_channel.reset();
    if (m_controller)
        m_controller->Close();
    m_core.reset();
    m_controller.reset();
    m_environment.reset();
    m_error_page.reset();
    start_creation([](std::string why) {
        if (!why.empty())
            runtime::fatal("Failed to setup app: the web view could not be recreated after its browser process exited: " + why);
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
    if (answer == IDYES && m_core)
        m_core->Reload();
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
    if (key_leaves_the_service(key, is_down(VK_CONTROL), is_down(VK_SHIFT), is_down(VK_MENU), m_options.developer_tools,
            m_options.zoom_hotkeys_enabled))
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
