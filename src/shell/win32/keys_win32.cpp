// Browser keys: the engine's own accelerators that would leave the
// service are swallowed before the page or the engine acts on them.

#include "web_view.hpp"

#include <array>

namespace mirtelo::shell::win32 {

namespace {

// Browser keys that would take the user out of the service or open what
// the client never shows: new windows and tabs, the page's source (a window
// of its own), saving or opening files, the browser's own history,
// downloads, favourites and data pages, its home page, caret browsing. The
// developer tools and zoom keys join them when those are off. Reload, find,
// print, back and forward stay: they act on the service's own pages.
struct BrowserKey {
    UINT key;
    bool control;
    bool shift;
    bool alt;
};

constexpr std::array<BrowserKey, 14> KEYS_THAT_LEAVE { {
    { 'N', true, false, false },
    { 'N', true, true, false },
    { 'T', true, false, false },
    { 'T', true, true, false },
    { 'U', true, false, false },
    { 'S', true, false, false },
    { 'O', true, false, false },
    { 'H', true, false, false },
    { 'J', true, false, false },
    { 'D', true, false, false },
    { 'B', true, true, false },
    { VK_DELETE, true, true, false },
    { VK_HOME, false, false, true },
    { VK_F7, false, false, false },
} };

constexpr std::array<BrowserKey, 5> DEVELOPER_KEYS { {
    { VK_F12, false, false, false },
    { 'I', true, true, false },
    { 'J', true, true, false },
    { 'C', true, true, false },
    { 'K', true, true, false },
} };

// Zoom keys act with or without Shift, which the "+" key needs on many
// layouts.
constexpr std::array<UINT, 6> ZOOM_KEYS { VK_OEM_PLUS, VK_OEM_MINUS, '0', VK_ADD, VK_SUBTRACT, VK_NUMPAD0 };

bool is_down(int key) { return (GetKeyState(key) & 0x8000) != 0; }

bool matches(BrowserKey const& entry, UINT key, bool control, bool shift, bool alt)
{
    return entry.key == key && entry.control == control && entry.shift == shift && entry.alt == alt;
}

}

bool key_leaves_the_service(UINT key, bool control, bool shift, bool alt, bool developer_tools, bool zoom_enabled)
{
    for (auto const& entry : KEYS_THAT_LEAVE) {
        if (matches(entry, key, control, shift, alt))
            return true;
    }
    if (!developer_tools) {
        for (auto const& entry : DEVELOPER_KEYS) {
            if (matches(entry, key, control, shift, alt))
                return true;
        }
    }
    if (!zoom_enabled && control && !alt) {
        for (UINT zoom_key : ZOOM_KEYS) {
            if (zoom_key == key)
                return true;
        }
    }
    return false;
}

void Win32WebView::on_accelerator_key(ICoreWebView2AcceleratorKeyPressedEventArgs* args)
{
    auto kind = COREWEBVIEW2_KEY_EVENT_KIND_KEY_UP;
    args->get_KeyEventKind(&kind);
    if (kind != COREWEBVIEW2_KEY_EVENT_KIND_KEY_DOWN && kind != COREWEBVIEW2_KEY_EVENT_KIND_SYSTEM_KEY_DOWN)
        return;
    UINT key = 0;
    args->get_VirtualKey(&key);
    if (key_leaves_the_service(key, is_down(VK_CONTROL), is_down(VK_SHIFT), is_down(VK_MENU), m_options.developer_tools,
            m_options.zoom_hotkeys_enabled))
        args->put_Handled(TRUE);
}

}
