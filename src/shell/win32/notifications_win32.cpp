/*
 * Shows a page's notification as the balloon of a notification-area icon and carries what the user
 * does with it back to the page. attach subscribes to the engine's event and makes a hidden
 * window; on_notification checks the sender, has show put up the balloon and keeps the
 * notification in m_shown, and procedure turns the shell's messages into clicked or dismissed.
 * m_shown and m_icon_added are the shared state, and withdraw takes both down, whether the page or
 * the user ended the notification. One notification is held at a time, so a new one first reports
 * the old one closed.
 */
#include "notifications_win32.hpp"

#include "runtime/win32_text.hpp"
#include "web_permissions.hpp"

#include <shellapi.h>

#include <algorithm>

namespace mirtelo::shell::win32 {

namespace {

constexpr UINT ICON_ID = 1;

// Fills a fixed-size shell field, keeping at most N - 1 units so that the terminator fits. With N
// = 64 a text of 100 units keeps 63; if the unit at index 62 is a high surrogate, its partner
// falls beyond the cut and only 62 are kept.
template<std::size_t N>
void copy_text(wchar_t (&into)[N], std::wstring const& text)
{
    std::size_t length = std::min(text.size(), N - 1);
    // Never half of a surrogate pair at the cut.
    if (length < text.size() && length > 0 && text[length - 1] >= 0xD800 && text[length - 1] <= 0xDBFF)
        --length;
    std::copy_n(text.begin(), length, into);
    into[length] = L'\0';
}

// The window's own icon wins over its class's. The handle is borrowed from either, so it must not
// be destroyed here, and it is null when neither has one.
HICON window_icon(HWND window, int which)
{
    auto icon = reinterpret_cast<HICON>(SendMessageW(window, WM_GETICON, which, 0));
    return icon ? icon : reinterpret_cast<HICON>(GetClassLongPtrW(window, which == ICON_BIG ? GCLP_HICON : GCLP_HICONSM));
}

ATOM receiver_class()
{
    // Registered once per process, because a second registration under the same name would fail. A
    // failed first attempt is remembered too: the atom stays 0 and attach keeps returning null.
    static ATOM const atom = [] {
        WNDCLASSW window_class {};
        window_class.lpfnWndProc = DefWindowProcW;
        window_class.hInstance = GetModuleHandleW(nullptr);
        window_class.lpszClassName = NOTIFICATION_WINDOW_CLASS;
        return RegisterClassW(&window_class);
    }();
    return atom;
}

}

std::unique_ptr<DesktopNotifications> DesktopNotifications::attach(ICoreWebView2* core, HWND window)
{
    if (!core)
        return nullptr;
    ComPtr<ICoreWebView2_24> core24;
    // An older runtime refuses this interface and core24 stays null, which is what the next test
    // looks at.
    core->QueryInterface(IID_ICoreWebView2_24, reinterpret_cast<void**>(core24.put()));
    if (!core24 || !receiver_class())
        return nullptr;
    std::unique_ptr<DesktopNotifications> notifications(new DesktopNotifications(std::move(core24), window));
    // The handler below captures the plain pointer. It stays valid when the unique_ptr is moved to
    // the caller, and the destructor unsubscribes before the object goes.
    auto* self = notifications.get();
    self->m_receiver = CreateWindowExW(0, NOTIFICATION_WINDOW_CLASS, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
        GetModuleHandleW(nullptr), nullptr);
    if (!self->m_receiver)
        return nullptr;
    // The object's pointer goes in before the procedure that reads it. Messages sent during
    // creation went to DefWindowProcW, the class's own procedure.
    SetWindowLongPtrW(self->m_receiver, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
    SetWindowLongPtrW(self->m_receiver, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&DesktopNotifications::procedure));
    self->m_core->add_NotificationReceived(
        make_handler<ICoreWebView2NotificationReceivedEventHandler, ICoreWebView2*, ICoreWebView2NotificationReceivedEventArgs*>(
            IID_ICoreWebView2NotificationReceivedEventHandler, "a page's notification",
            [self](ICoreWebView2*, ICoreWebView2NotificationReceivedEventArgs* args) { self->on_notification(args); })
            .get(),
        &self->m_received);
    return notifications;
}

DesktopNotifications::DesktopNotifications(ComPtr<ICoreWebView2_24> core, HWND window)
    : m_core(std::move(core))
    , m_window(window)
{
}

DesktopNotifications::~DesktopNotifications()
{
    // Unsubscribing comes first, so that no new notification arrives while the rest is taken down.
    if (m_core)
        m_core->remove_NotificationReceived(m_received);
    forget();
    // The shell knows the icon by m_receiver and ICON_ID, so it has to be removed while that
    // window still exists.
    remove_icon();
    if (m_receiver) {
        // With the pointer cleared, the messages DestroyWindow sends fall through to
        // DefWindowProcW instead of reaching a half-destroyed object.
        SetWindowLongPtrW(m_receiver, GWLP_USERDATA, 0);
        DestroyWindow(m_receiver);
    }
}

void DesktopNotifications::on_notification(ICoreWebView2NotificationReceivedEventArgs* args)
{
    ComPtr<ICoreWebView2Notification> notification;
    CoTaskString origin;
    if (FAILED(args->get_Notification(notification.put())) || !notification || FAILED(args->get_SenderOrigin(origin.put())))
        return;
    // Only the service's pages are let notify at all; anything else that
    // gets here is dropped, never shown as the client's.
    if (!is_service_page(runtime::narrow(origin.text()) + "/")) {
        // Marked as handled although nothing is shown; otherwise the runtime would show it itself.
        args->put_Handled(TRUE);
        return;
    }
    CoTaskString title;
    CoTaskString body;
    BOOL silent = FALSE;
    notification->get_Title(title.put());
    notification->get_Body(body.put());
    notification->get_IsSilent(&silent);
    // A new notification takes the place of the one shown: that one is
    // closed as far as its page can tell.
    if (m_shown) {
        // Reported before forget, which releases the reference the report needs.
        m_shown->ReportClosed();
        forget();
    }
    // Handled is still unset here, so a notification the shell would not take is left to the
    // runtime.
    if (!show(title.text(), body.text(), silent != FALSE))
        return;
    args->put_Handled(TRUE);
    m_shown = notification;
    m_shown->add_CloseRequested(
        make_handler<ICoreWebView2NotificationCloseRequestedEventHandler, ICoreWebView2Notification*, IUnknown*>(
            IID_ICoreWebView2NotificationCloseRequestedEventHandler, "a notification's withdrawal",
            [this](ICoreWebView2Notification*, IUnknown*) { withdraw(); })
            .get(),
        &m_close_requested);
    m_shown->ReportShown();
    ask_for_attention();
}

bool DesktopNotifications::show(std::wstring const& title, std::wstring const& body, bool silent)
{
    NOTIFYICONDATAW data {};
    data.cbSize = sizeof data;
    data.hWnd = m_receiver;
    data.uID = ICON_ID;
    // The icon is added for the first balloon only. When one notification replaces another,
    // on_notification calls forget and not withdraw, so the icon is still there and only the
    // balloon text changes.
    if (!m_icon_added) {
        data.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP | NIF_SHOWTIP;
        data.uCallbackMessage = NOTIFICATION_MESSAGE;
        data.hIcon = window_icon(m_window, ICON_SMALL);
        wchar_t name[64] {};
        GetWindowTextW(m_window, name, static_cast<int>(std::size(name)));
        copy_text(data.szTip, name);
        if (!Shell_NotifyIconW(NIM_ADD, &data))
            return false;
        m_icon_added = true;
        // Version 4 makes the shell put the event in the low word of lparam, as procedure reads
        // it. The setting belongs to the icon and is needed again after each NIM_ADD.
        data.uVersion = NOTIFYICON_VERSION_4;
        Shell_NotifyIconW(NIM_SETVERSION, &data);
    }
    data.uFlags = NIF_INFO;
    copy_text(data.szInfoTitle, title);
    // An empty text would take the balloon away instead of showing it.
    copy_text(data.szInfo, body.empty() ? std::wstring(L" ") : body);
    data.dwInfoFlags = NIIF_USER | NIIF_LARGE_ICON | (silent ? NIIF_NOSOUND : 0);
    data.hBalloonIcon = window_icon(m_window, ICON_BIG);
    if (Shell_NotifyIconW(NIM_MODIFY, &data))
        return true;
    // An icon without a balloon would stay behind with nothing to say, so it goes as well.
    remove_icon();
    return false;
}

void DesktopNotifications::clicked()
{
    if (!m_shown)
        return;
    if (IsIconic(m_window))
        ShowWindow(m_window, SW_RESTORE);
    SetForegroundWindow(m_window);
    // A reference of its own, since withdraw resets m_shown. The page hears of the click last,
    // when the state here is already cleared for whatever it does in response.
    auto shown = m_shown;
    withdraw();
    shown->ReportClicked();
}

void DesktopNotifications::dismissed()
{
    // After a click or a withdrawal m_shown is empty, so a late timeout message does not report a
    // second ending to the page.
    if (!m_shown)
        return;
    auto shown = m_shown;
    withdraw();
    shown->ReportClosed();
}

void DesktopNotifications::withdraw()
{
    forget();
    remove_icon();
}

// Drops the notification but leaves the icon alone. The close handler captures this object, so it
// is removed before the reference is released.
void DesktopNotifications::forget()
{
    if (m_shown)
        m_shown->remove_CloseRequested(m_close_requested);
    m_shown.reset();
}

void DesktopNotifications::remove_icon()
{
    if (!m_icon_added)
        return;
    NOTIFYICONDATAW data {};
    data.cbSize = sizeof data;
    data.hWnd = m_receiver;
    data.uID = ICON_ID;
    Shell_NotifyIconW(NIM_DELETE, &data);
    m_icon_added = false;
}

void DesktopNotifications::ask_for_attention()
{
    // The user is elsewhere (another window in front, or this one down in
    // the taskbar): the button flashes until the window is in front again,
    // and stops by itself then.
    if (GetForegroundWindow() == m_window && !IsIconic(m_window))
        return;
    FLASHWINFO flash {};
    flash.cbSize = sizeof flash;
    flash.hwnd = m_window;
    flash.dwFlags = FLASHW_TRAY | FLASHW_TIMERNOFG;
    FlashWindowEx(&flash);
}

LRESULT CALLBACK DesktopNotifications::procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) noexcept
{
    // Null until attach has stored the object and again once the destructor has begun to take the
    // window down.
    auto* self = reinterpret_cast<DesktopNotifications*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    if (message != NOTIFICATION_MESSAGE || !self)
        return DefWindowProcW(window, message, wparam, lparam);
    guarded_callback("the notification area's message", [&] {
        switch (LOWORD(lparam)) {
        case NIN_BALLOONUSERCLICK:
        // Choosing the icon itself, by mouse or by keyboard, counts as a click on the
        // notification.
        case NIN_SELECT:
        case NIN_KEYSELECT:
            self->clicked();
            break;
        case NIN_BALLOONTIMEOUT:
            self->dismissed();
            break;
        default:
            break;
        }
    });
    return 0;
}

}
