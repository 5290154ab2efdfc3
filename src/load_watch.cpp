/*
 * Tracks one page load while m_url is set; a network change can hand its address back for
 * resending, and a passed deadline hands it back as stalled.
 */
#include "load_watch.hpp"

#include <utility>

namespace mirtelo {

void LoadWatch::started(std::string url, Clock::time_point now, Resend resend)
{
    m_url = std::move(url);
    m_started = now;
    m_resend = resend;
}

void LoadWatch::answered() { m_url.reset(); }

void LoadWatch::ended() { m_url.reset(); }

std::optional<std::string> LoadWatch::network_changed(Clock::time_point now)
{
    if (!m_url || m_resend == Resend::Never || m_started >= now)
        return std::nullopt;
    // The resent load gets the full stall bound again.
    m_started = now;
    return m_url;
}

std::optional<LoadWatch::Clock::time_point> LoadWatch::deadline() const
{
    if (!m_url)
        return std::nullopt;
    return m_started + LOAD_STALL_BOUND;
}

std::optional<std::string> LoadWatch::stalled(Clock::time_point now)
{
    if (!m_url || now < m_started + LOAD_STALL_BOUND)
        return std::nullopt;
    // Clears the address, so one stall is reported once.
    return std::exchange(m_url, std::nullopt);
}

}
