// The engine's processes that end or stop answering: a page that dies is
// reloaded or shown the error page, a stuck one offers a reload, and a
// browser process that ends is replaced, within a bound, by a new engine.

#include "web_view.hpp"

#include "downloads_win32.hpp"
#include "notifications_win32.hpp"
#include "page_channel_win32.hpp"
#include "permissions_win32.hpp"
#include "runtime/win32_text.hpp"

#include <chrono>
#include <iterator>
#include <utility>

namespace mirtelo::shell::win32 {

using runtime::narrow;

void Win32WebView::on_process_failed(ICoreWebView2ProcessFailedEventArgs* args)
{
    auto kind = COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED;
    args->get_ProcessFailedKind(&kind);
    switch (kind) {
    case COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED: {
        // The view shows nothing any more.
        m_page_gone = true;
        carry_out(m_page_full_screen.page_lost());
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
    carry_out(m_page_full_screen.page_lost());
    stop_watching_load();
    m_notifications.reset();
    m_permissions.reset();
    m_downloads.reset();
    m_channel.reset();
    if (m_controller)
        m_controller->Close();
    m_core.reset();
    m_refused_certificate.reset();
    m_controller.reset();
    m_environment.reset();
    m_error_page.reset();
}

void Win32WebView::start_engine()
{
    // Every new environment runs the newest engine the runtime has.
    m_engine_update.moved();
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

}
