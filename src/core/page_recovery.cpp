#include "page_recovery.hpp"

namespace mirtelo {

std::string_view process_end_detail(ProcessEnd end)
{
    return end == ProcessEnd::OutOfMemory ? "memória esgotada" : "o processo da página terminou";
}

CrashResponse CrashLoop::process_ended(Clock::time_point now)
{
    bool const again_soon = m_last_end && now - *m_last_end < CRASH_RELOAD_WINDOW;
    m_last_end = now;
    // The service keeps the session in its cookies, which outlive the page's
    // process: one reload brings the user back where they were.
    return again_soon ? CrashResponse::ShowErrorPage : CrashResponse::Reload;
}

BrowserEndResponse BrowserRestarts::process_ended(Clock::time_point now)
{
    // A restart as long ago as the window, or longer, no longer counts.
    std::size_t kept = 0;
    for (std::size_t i = 0; i < m_count; ++i) {
        if (now - m_restarts[i] < BROWSER_RESTART_WINDOW)
            m_restarts[kept++] = m_restarts[i];
    }
    m_count = kept;
    if (m_count == BROWSER_RESTART_LIMIT)
        return BrowserEndResponse::GiveUp;
    m_restarts[m_count++] = now;
    return BrowserEndResponse::StartAgain;
}

bool asks_before_leaving(PageActivation activation) { return activation == PageActivation::Sticky; }

CloseStep CloseRequest::requested(bool page_can_answer, PageActivation activation)
{
    return requested(page_can_answer && asks_before_leaving(activation));
}

CloseStep CloseRequest::requested(bool page_can_answer)
{
    if (m_agreed || !page_can_answer) {
        m_agreed = true;
        return CloseStep::CloseNow;
    }
    m_asking = true;
    m_question_shown = false;
    return CloseStep::AskPage;
}

void CloseRequest::stayed()
{
    m_asking = false;
    m_question_shown = false;
}

bool CloseRequest::answer_overdue()
{
    if (!asking() || m_question_shown)
        return false;
    m_agreed = true;
    return true;
}

}
