#pragma once

// The system's word on the network, for the web view: whether there is a
// default route at all (what "offline" means to the engine's pages too), and
// a call on the message loop whenever a route or an interface changes (a
// link, an address, a VPN, a wake from sleep that brings the adapter back).
//
// Threads: constructed and destroyed on the message-loop thread. The system
// reports changes on its own threads; they only post to the loop, and a
// burst of reports that arrive before the loop runs becomes one call.

#include <atomic>
#include <functional>

#include <windows.h>

namespace mirtelo::shell::win32 {

class NetworkWatch {
public:
    NetworkWatch(std::function<void(std::function<void()>)> post, std::function<void()> changed);
    ~NetworkWatch();
    NetworkWatch(NetworkWatch const&) = delete;
    NetworkWatch& operator=(NetworkWatch const&) = delete;

    // A default route exists, IPv4 or IPv6.
    static bool available();

private:
    void report();

    std::function<void(std::function<void()>)> m_post;
    std::function<void()> m_changed;
    std::atomic<bool> m_pending { false };
    HANDLE m_routes { nullptr };
    HANDLE m_interfaces { nullptr };
};

}
