// Closing the window: the page is asked through its beforeunload, and a
// page that does not answer in time, or cannot, never keeps the window open.

#include "web_view.hpp"

#include "timed_tasks_win32.hpp"

#include <iterator>
#include <string_view>

namespace mirtelo::shell::win32 {

namespace {

constexpr std::string_view CLOSE_ADDRESS_PATH = "/closing";

constexpr wchar_t const* LEAVE_QUESTION = L"Sair desta página?\n\nO que você escreveu nela pode não ter sido salvo.";

}

// Where the window sends its page to ask it whether it may close. The
// engine runs the page's beforeunload before it starts a navigation that
// the host asked for, so the start of this one says that the page let the
// window go; it is cancelled there and nothing is ever loaded.
std::string close_address() { return std::string(BUILT_IN_ORIGIN) + std::string(CLOSE_ADDRESS_PATH); }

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
    if (kind == COREWEBVIEW2_SCRIPT_DIALOG_KIND_BEFOREUNLOAD && m_engine_update.asking() && !m_close.asking()) {
        // Asked whether it may be left for a newer engine, the page wants to
        // ask the user: it holds their work. Unanswered, the question is
        // dismissed and the page stays.
        page_answered_move(PageActivation::Sticky);
        return;
    }
    if (kind != COREWEBVIEW2_SCRIPT_DIALOG_KIND_BEFOREUNLOAD || !m_close.asking())
        return;
    // The engine puts this question only for a page the user has done
    // something on (sticky activation): that is all the client sees of the
    // gesture, and the rule the Linux window keeps itself.
    if (!asks_before_leaving(PageActivation::Sticky)) {
        args->Accept();
        close_now();
        return;
    }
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

}
