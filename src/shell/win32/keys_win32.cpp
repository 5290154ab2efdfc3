// Browser keys: the engine's own accelerators that would leave the
// service are swallowed before the page or the engine acts on them (which
// ones, browser_keys.hpp of the core says).

#include "web_view.hpp"

#include "browser_keys.hpp"

namespace mirtelo::shell::win32 {

namespace {

bool is_down(int key) { return (GetKeyState(key) & 0x8000) != 0; }

}

void Win32WebView::on_accelerator_key(ICoreWebView2AcceleratorKeyPressedEventArgs* args)
{
    auto kind = COREWEBVIEW2_KEY_EVENT_KIND_KEY_UP;
    args->get_KeyEventKind(&kind);
    if (kind != COREWEBVIEW2_KEY_EVENT_KIND_KEY_DOWN && kind != COREWEBVIEW2_KEY_EVENT_KIND_SYSTEM_KEY_DOWN)
        return;
    UINT key = 0;
    args->get_VirtualKey(&key);
    // Find, reload, print, back and forward are the engine's own and act on
    // the service's page; only keys that would leave it are taken away.
    KeyOptions const options { .developer_tools = m_options.developer_tools, .zoom_enabled = m_options.zoom_hotkeys_enabled };
    if (engine_must_not_handle(key, is_down(VK_CONTROL), is_down(VK_SHIFT), is_down(VK_MENU), options))
        args->put_Handled(TRUE);
}

}
