// A newer engine that the runtime installed under the running client: the
// runtime says so on the environment (NewBrowserVersionAvailable), and only
// a new environment takes it. The window moves to it while it is down and
// its page lets go without asking the user (the core's EngineUpdate), and
// the new engine opens the page the user was on.

#include "web_view.hpp"

#include "timed_tasks_win32.hpp"

#include <utility>

namespace mirtelo::shell::win32 {

namespace {

constexpr std::string_view LEAVE_CHECK_PATH = "/leaving";

}

// Where the window sends its page to learn whether the page may be left.
// As for closing, the engine runs the page's beforeunload before a
// navigation that the host asked for starts, and that start is cancelled:
// the page stays as it was, whatever it answers.
std::string leave_check_address() { return std::string(BUILT_IN_ORIGIN) + std::string(LEAVE_CHECK_PATH); }

void Win32WebView::on_newer_engine()
{
    carry_out(m_engine_update.newer_version_available(page_can_answer()));
}

bool Win32WebView::page_can_answer() const
{
    return m_core && !m_page_unresponsive && !m_page_gone && !m_close.asking() && !m_close.has_agreed();
}

void Win32WebView::window_state_changed()
{
    if (!IsIconic(m_window)) {
        m_engine_update.window_shown();
        return;
    }
    carry_out(m_page_full_screen.window_minimized());
    carry_out(m_engine_update.window_minimized(page_can_answer()));
}

void Win32WebView::carry_out(EngineMoveStep step)
{
    switch (step) {
    case EngineMoveStep::Wait:
        return;
    case EngineMoveStep::AskPage:
        // Started once the window's own handler has returned.
        m_options.post([this] { ask_page_before_move(); });
        return;
    case EngineMoveStep::Move:
        // Not from inside the engine's own handler, which the old engine is
        // still running.
        m_options.post([this] { move_to_newer_engine(); });
        return;
    }
}

void Win32WebView::ask_page_before_move()
{
    if (!m_engine_update.asking() || !page_can_answer())
        return;
    // With the engine's dialogs off, a page that wants to ask is handed to
    // the client (on_script_dialog), which never shows its question: the
    // user is not there to answer, and the page keeps its engine.
    allow_engine_dialogs(false);
    unsigned const ask = ++m_move_ask;
    run_later(this, CLOSE_ANSWER_TIMEOUT, [this, ask] {
        if (ask != m_move_ask || !m_engine_update.asking())
            return;
        m_engine_update.answer_overdue();
        if (!m_close.asking())
            allow_engine_dialogs(true);
    });
    navigate(leave_check_address());
}

void Win32WebView::page_answered_move(PageActivation activation)
{
    ++m_move_ask;
    if (!m_close.asking())
        allow_engine_dialogs(true);
    carry_out(m_engine_update.page_answered(activation));
}

void Win32WebView::move_to_newer_engine()
{
    // The user may have closed the window since the page let go.
    if (m_close.asking() || m_close.has_agreed() || !IsIconic(m_window))
        return;
    m_address_after_creation = m_engine_update.address_after_move(m_options.start_url);
    // The client's own doing: neither an end to count nor one to show.
    drop_engine();
    start_engine();
}

}
