/*
 * Tracks one waiting load, where a set m_url is what marks it as waiting and the start time and
 * resend rule count only then, and builds the script that sends a page to an address.
 */
#include "load_watch.hpp"

#include <cstdio>
#include <utility>

namespace mirtelo {

void LoadWatch::started(std::string url, Clock::time_point now, Resend resend)
{
    m_url = std::move(url);
    m_started = now;
    m_resend = resend;
}

void LoadWatch::ended() { m_url.reset(); }

std::optional<std::string> LoadWatch::network_changed(Clock::time_point now)
{
    if (!m_url || m_resend == Resend::Never || m_started >= now)
        return std::nullopt;
    m_started = now;
    return m_url;
}

std::optional<std::string> LoadWatch::stalled(Clock::time_point now)
{
    if (!m_url || now < m_started + LOAD_STALL_BOUND)
        return std::nullopt;
    return std::exchange(m_url, std::nullopt);
}

std::string location_replace_script(std::string_view url)
{
    std::string script = "window.location.replace(\"";
    for (char c : url) {
        // Two hex digits always follow \x, so a quote becomes \x22 whatever comes next; bytes from
        // 0x80 up pass unchanged, which keeps UTF-8 intact.
        if (c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", static_cast<unsigned char>(c));
            script += escaped;
        } else {
            script += c;
        }
    }
    return script + "\")";
}

}
