#pragma once

// The window's taskbar button: the unread count of the service's page as
// an overlay on the button, with the count drawn on it. The shell tells a
// window that its button exists with the registered message
// "TaskbarButtonCreated" (again when Explorer restarts); an overlay set
// before that is lost, so the count is kept and set once it comes.
//
// Threads: the window's thread only. Owned by Win32App; outlives the web
// view that reports counts to it.

#include "com_support.hpp"
#include "unread_count.hpp"

#include <windows.h>

#include <shobjidl.h>

#include <optional>

namespace mirtelo::shell::win32 {

class TaskbarButton {
public:
    explicit TaskbarButton(HWND window);
    TaskbarButton(TaskbarButton const&) = delete;
    TaskbarButton& operator=(TaskbarButton const&) = delete;

    // The message the shell sends when the window's button is (re)made.
    static UINT created_message();

    void button_created();
    // Nothing takes the overlay away.
    void show_count(std::optional<UnreadCount> count);

private:
    void apply();

    HWND m_window;
    ComPtr<ITaskbarList3> m_taskbar;
    std::optional<UnreadCount> m_count;
    // What the button shows now; nothing before the button exists.
    std::optional<std::optional<UnreadCount>> m_shown;
};

}
