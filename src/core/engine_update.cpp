#include "engine_update.hpp"

#include "web_permissions.hpp"

namespace mirtelo {

EngineMoveStep EngineUpdate::newer_version_available(bool page_can_answer)
{
    m_newer_version = true;
    return m_minimized ? ask(page_can_answer) : EngineMoveStep::Wait;
}

EngineMoveStep EngineUpdate::window_minimized(bool page_can_answer)
{
    // Each time the window goes down, once: the window reports its state on
    // every resize, and a page that kept its engine is not asked again
    // until the user has been back to it.
    if (m_minimized)
        return EngineMoveStep::Wait;
    m_minimized = true;
    return ask(page_can_answer);
}

EngineMoveStep EngineUpdate::ask(bool page_can_answer)
{
    if (!m_newer_version || m_asking || !page_can_answer)
        return EngineMoveStep::Wait;
    m_asking = true;
    return EngineMoveStep::AskPage;
}

void EngineUpdate::window_shown()
{
    // An answer still to come no longer counts: the user may be looking.
    m_minimized = false;
    m_asking = false;
}

EngineMoveStep EngineUpdate::page_answered(PageActivation activation)
{
    if (!m_asking)
        return EngineMoveStep::Wait;
    m_asking = false;
    if (!m_newer_version || !m_minimized || asks_before_leaving(activation))
        return EngineMoveStep::Wait;
    return EngineMoveStep::Move;
}

void EngineUpdate::page_committed(std::string_view url)
{
    // The client's own pages (the start page) are not where the user was;
    // an error page shows under the service address that failed, which the
    // new engine then tries again.
    if (is_service_page(url))
        m_service_page = std::string(url);
}

std::string EngineUpdate::address_after_move(std::string_view start_address) const
{
    return m_service_page ? *m_service_page : std::string(start_address);
}

}
