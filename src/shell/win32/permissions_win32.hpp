#pragma once

// The web platform's permissions in the Win32 window: every
// PermissionRequested of the engine is answered from the core's
// PermissionDesk, never left to the engine's own prompts. A question for
// the user is a task dialog over the window, in Portuguese, with the
// event's deferral held while it is open; the page's next document
// withdraws it. Notifications, once granted, are the runtime's own.
//
// Threads: created and used on the message-loop thread, where the engine
// calls the handlers. Owned by the web view; removed before the view goes.

#include "com_support.hpp"
#include "web_permissions.hpp"

#include <windows.h>

#include <WebView2.h>

#include <functional>
#include <map>
#include <memory>
#include <type_traits>

namespace mirtelo::shell::win32 {

class PagePermissions {
public:
    using Post = std::function<void(std::function<void()>)>;

    static std::unique_ptr<PagePermissions> attach(ICoreWebView2* core, HWND window, Post post);

    ~PagePermissions();
    PagePermissions(PagePermissions const&) = delete;
    PagePermissions& operator=(PagePermissions const&) = delete;

private:
    PagePermissions(ComPtr<ICoreWebView2> core, HWND window, Post post);

    void on_permission_requested(ICoreWebView2PermissionRequestedEventArgs*);
    // Runtimes from 1.0.2903 on ask before a page shares the screen; older
    // ones show their own picker.
    void on_screen_capture(ICoreWebView2ScreenCaptureStartingEventArgs*);
    // Gives the desk's verdict to the engine on the event's arguments with
    // decide; a request the user must answer stands refused until then, and
    // its arguments are held with the event's deferral.
    template <typename Args>
    void answer(PermissionDesk::RequestId, PermissionDesk::Verdict, Args*, std::type_identity_t<void (*)(Args*, bool)> decide);
    // Holds the engine's deferral until the user answers; decide carries
    // the answer out on the request's arguments.
    void wait_for_answer(PermissionDesk::RequestId, ComPtr<ICoreWebView2Deferral>, std::function<void(bool)> decide);
    void settle(PermissionDesk::RequestId, bool granted);
    void ask_next();
    void page_left();

    struct Waiting {
        std::function<void(bool granted)> decide;
        ComPtr<ICoreWebView2Deferral> deferral;
    };
    // The open question's window, and whether the page took it away.
    struct OpenQuestion {
        HWND dialog { nullptr };
        bool withdrawn { false };
    };

    ComPtr<ICoreWebView2> m_core;
    HWND m_window;
    Post m_post;
    EventRegistrationToken m_requested {};
    EventRegistrationToken m_content_loading {};
    EventRegistrationToken m_process_failed {};
    EventRegistrationToken m_screen_capture {};
    PermissionDesk m_desk;
    PermissionDesk::RequestId m_next_id { 1 };
    std::map<PermissionDesk::RequestId, Waiting> m_waiting;
    std::shared_ptr<OpenQuestion> m_question;
    // Shared with the task that shows the question, which may outlive this.
    std::shared_ptr<bool> m_alive { std::make_shared<bool>(true) };
};

}
