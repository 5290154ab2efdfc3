#pragma once

// The service's notifications as the client's own, on runtimes that hand
// them over (NotificationReceived, from 1.0.2739): shown through the
// notification area's balloon, which Windows 10 and later show as a
// notification of the application, with its name and icon. A click brings
// the window forward and reaches the page; the page's close() takes the
// notification back. While a notification is up the client has an icon in
// the notification area, and none otherwise. Where the notification area
// cannot be had, or the runtime is older, the runtime shows its own.
//
// A notification that comes while the window is not the active one also
// flashes the taskbar button until the window comes to the front.
//
// Threads: the message-loop thread, where the engine calls the handler and
// the shell sends the notification area's messages. Owned by the web view.

#include "com_support.hpp"

#include <windows.h>

#include <WebView2.h>

#include <memory>
#include <string>

namespace mirtelo::shell::win32 {

// The window that hears the notification area's messages, and the message
// it hears them by: a click on the notification is NIN_BALLOONUSERCLICK in
// its lparam's low word.
inline constexpr wchar_t const* NOTIFICATION_WINDOW_CLASS = L"MirteloNotifications";
inline constexpr UINT NOTIFICATION_MESSAGE = WM_APP + 40;

class DesktopNotifications {
public:
    // Nothing on a runtime without NotificationReceived.
    static std::unique_ptr<DesktopNotifications> attach(ICoreWebView2* core, HWND window);

    ~DesktopNotifications();
    DesktopNotifications(DesktopNotifications const&) = delete;
    DesktopNotifications& operator=(DesktopNotifications const&) = delete;

private:
    DesktopNotifications(ComPtr<ICoreWebView2_24> core, HWND window);

    void on_notification(ICoreWebView2NotificationReceivedEventArgs*);
    // Whether the notification area took it.
    bool show(std::wstring const& title, std::wstring const& body, bool silent);
    void clicked();
    // The system let it go (timed out, dismissed): the page hears it closed.
    void dismissed();
    // The page's close(): it goes without a word to the page.
    void withdraw();
    void forget();
    void remove_icon();
    void ask_for_attention();
    static LRESULT CALLBACK procedure(HWND, UINT, WPARAM, LPARAM) noexcept;

    ComPtr<ICoreWebView2_24> m_core;
    HWND m_window;
    HWND m_receiver { nullptr };
    EventRegistrationToken m_received {};
    bool m_icon_added { false };
    // The one notification shown now; a new one takes its place.
    ComPtr<ICoreWebView2Notification> m_shown;
    EventRegistrationToken m_close_requested {};
};

}
