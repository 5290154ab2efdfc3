#pragma once

// What the window does about a main-frame load that the network has left
// hanging. A request sent on a connection that died (Wi-Fi gone, a laptop
// asleep, a VPN torn down) waits in TCP's retransmission, which backs off to
// minutes; the engine shows nothing meanwhile. Two ways out, the same on
// both platforms: when the system reports a network change, a load still
// waiting for its first byte is started again (the old request goes with
// its connection, the new one asks for a connection that works now); and a
// load that has received nothing for LOAD_STALL_BOUND ends in the error
// page, which then retries on its own schedule.
//
// The shells feed it the load's events and a clock; it holds no timer and no
// platform type. One per web view, on the shell's event-loop thread.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace mirtelo {

inline constexpr std::chrono::seconds LOAD_STALL_BOUND { 30 };

class LoadWatch {
public:
    using Clock = std::chrono::steady_clock;

    enum class Resend {
        // A plain GET: sending it again changes nothing on the server.
        Allowed,
        // A form that posts: the server may have it already; it is bounded
        // but never sent again without the user.
        Never,
    };

    // A main-frame load of url over the network has started (or was
    // redirected there and waits again).
    void started(std::string url, Clock::time_point now, Resend resend = Resend::Allowed);
    // Its first byte came (from here on the page is the engine's to show),
    // or it failed, was stopped, or was replaced by a page that is no
    // network load (an error page, built-in content).
    void ended();

    bool waiting() const { return m_url.has_value(); }

    // The system reports that the network changed at `now`. The address to
    // load again when a load began before the change and is still waiting;
    // the load that replaces it counts as begun now, so it is restarted only
    // by a later change.
    std::optional<std::string> network_changed(Clock::time_point now);

    // The address of a load that has waited past the bound at `now`; the
    // watch forgets it, as the shell now shows the error page instead.
    std::optional<std::string> stalled(Clock::time_point now);

private:
    std::optional<std::string> m_url;
    Clock::time_point m_started {};
    Resend m_resend { Resend::Allowed };
};

// The start page leaves by replacing itself, so a load restarted from it
// is asked of the page: the script that replaces its location with url.
// The address comes from the engine; a quote in it must not end the
// string.
std::string location_replace_script(std::string_view url);

}
