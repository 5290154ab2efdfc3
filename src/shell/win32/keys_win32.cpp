// Browser keys: the engine's own accelerators that would leave the
// service are swallowed before the page or the engine acts on them, and
// the engine's context menu loses what opens a second window (which ones,
// browser_keys.hpp of the core says).

#include "web_view.hpp"

#include "browser_keys.hpp"
#include "runtime/win32_text.hpp"

namespace mirtelo::shell::win32 {

namespace {

bool is_down(int key) { return (GetKeyState(key) & 0x8000) != 0; }

bool is_separator(ICoreWebView2ContextMenuItem* item)
{
    auto kind = COREWEBVIEW2_CONTEXT_MENU_ITEM_KIND_COMMAND;
    return item && SUCCEEDED(item->get_Kind(&kind)) && kind == COREWEBVIEW2_CONTEXT_MENU_ITEM_KIND_SEPARATOR;
}

ComPtr<ICoreWebView2ContextMenuItem> item_at(ICoreWebView2ContextMenuItemCollection* items, UINT32 index)
{
    ComPtr<ICoreWebView2ContextMenuItem> item;
    items->GetValueAtIndex(index, item.put());
    return item;
}

// Takes out what the table refuses, in submenus too, then the separators
// that are left at either end or twice in a row.
void trim_menu(ICoreWebView2ContextMenuItemCollection* items, bool developer_tools)
{
    UINT32 count = 0;
    if (!items || FAILED(items->get_Count(&count)))
        return;
    for (UINT32 index = count; index-- > 0;) {
        auto item = item_at(items, index);
        if (!item)
            continue;
        CoTaskString name;
        item->get_Name(name.put());
        if (!menu_keeps(menu_entry_named(runtime::narrow(name.text())), developer_tools)) {
            items->RemoveValueAtIndex(index);
            continue;
        }
        auto kind = COREWEBVIEW2_CONTEXT_MENU_ITEM_KIND_COMMAND;
        if (SUCCEEDED(item->get_Kind(&kind)) && kind == COREWEBVIEW2_CONTEXT_MENU_ITEM_KIND_SUBMENU) {
            ComPtr<ICoreWebView2ContextMenuItemCollection> children;
            if (SUCCEEDED(item->get_Children(children.put())) && children) {
                trim_menu(children.get(), developer_tools);
                UINT32 left = 0;
                if (SUCCEEDED(children->get_Count(&left)) && left == 0)
                    items->RemoveValueAtIndex(index);
            }
        }
    }
    bool previous_was_separator = true;
    UINT32 index = 0;
    while (SUCCEEDED(items->get_Count(&count)) && index < count) {
        bool const separator = is_separator(item_at(items, index).get());
        if (separator && previous_was_separator) {
            items->RemoveValueAtIndex(index);
            continue;
        }
        previous_was_separator = separator;
        ++index;
    }
    if (SUCCEEDED(items->get_Count(&count)) && count > 0 && is_separator(item_at(items, count - 1).get()))
        items->RemoveValueAtIndex(count - 1);
}

}

void Win32WebView::on_context_menu(ICoreWebView2ContextMenuRequestedEventArgs* args)
{
    // The engine shows the menu that is left, itself.
    ComPtr<ICoreWebView2ContextMenuItemCollection> items;
    if (SUCCEEDED(args->get_MenuItems(items.put())))
        trim_menu(items.get(), m_options.developer_tools);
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
