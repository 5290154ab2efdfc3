#include "taskbar_win32.hpp"

#include "runtime/win32_text.hpp"
#include "win32_app.hpp"

#include <algorithm>
#include <cstdint>
#include <string>

namespace mirtelo::shell::win32 {

namespace {

// The badge's colour: the logo's orange, which white text reads on.
constexpr COLORREF BADGE = RGB(0xE8, 0x4E, 0x0E);

// A round badge with the number in white, as big as the system's small
// icons (16 px at 100 %).
HICON draw_count(std::string const& label)
{
    int const size = std::max(16, GetSystemMetrics(SM_CXSMICON));

    void* bits = nullptr;
    HBITMAP color = create_argb_bitmap(size, size, &bits);
    HDC dc = color ? CreateCompatibleDC(nullptr) : nullptr;
    if (!dc) {
        if (color)
            DeleteObject(color);
        return nullptr;
    }
    HGDIOBJ const old_bitmap = SelectObject(dc, color);

    HBRUSH brush = CreateSolidBrush(BADGE);
    HGDIOBJ const old_brush = SelectObject(dc, brush);
    HGDIOBJ const old_pen = SelectObject(dc, GetStockObject(NULL_PEN));
    Ellipse(dc, 0, 0, size + 1, size + 1);
    // The longer the number, the smaller the type, so that "99+" fits.
    int const height = label.size() <= 1 ? size * 7 / 8 : label.size() == 2 ? size * 3 / 4 : size * 9 / 16;
    HFONT font = CreateFontW(-height, 0, 0, 0, FW_BOLD, FALSE, FALSE, FALSE, DEFAULT_CHARSET, OUT_DEFAULT_PRECIS,
        CLIP_DEFAULT_PRECIS, ANTIALIASED_QUALITY, DEFAULT_PITCH | FF_SWISS, L"Segoe UI");
    HGDIOBJ const old_font = SelectObject(dc, font);
    SetBkMode(dc, TRANSPARENT);
    SetTextColor(dc, RGB(0xFF, 0xFF, 0xFF));
    RECT area { 0, 0, size, size };
    auto const text = runtime::widen(label);
    DrawTextW(dc, text.c_str(), static_cast<int>(text.size()), &area, DT_CENTER | DT_VCENTER | DT_SINGLELINE | DT_NOPREFIX);
    GdiFlush();

    // GDI leaves alpha alone: the disc is opaque, the corners clear.
    auto* pixels = static_cast<std::uint32_t*>(bits);
    double const radius = size / 2.0;
    for (int y = 0; y < size; ++y) {
        for (int x = 0; x < size; ++x) {
            double const dx = x + 0.5 - radius;
            double const dy = y + 0.5 - radius;
            bool const inside = dx * dx + dy * dy <= radius * radius;
            auto& pixel = pixels[y * size + x];
            pixel = inside ? (pixel & 0x00FFFFFFu) | 0xFF000000u : 0;
        }
    }

    SelectObject(dc, old_font);
    SelectObject(dc, old_pen);
    SelectObject(dc, old_brush);
    SelectObject(dc, old_bitmap);
    DeleteObject(font);
    DeleteObject(brush);
    DeleteDC(dc);

    return icon_from_argb_bitmap(color, size, size);
}

}

TaskbarButton::TaskbarButton(HWND window)
    : m_window(window)
{
}

UINT TaskbarButton::created_message()
{
    static UINT const message = RegisterWindowMessageW(L"TaskbarButtonCreated");
    return message;
}

void TaskbarButton::button_created()
{
    // A new button (Explorer restarted) shows nothing of the old one.
    m_shown.reset();
    if (!m_taskbar) {
        ComPtr<ITaskbarList3> taskbar;
        if (FAILED(CoCreateInstance(CLSID_TaskbarList, nullptr, CLSCTX_INPROC_SERVER, IID_ITaskbarList3,
                reinterpret_cast<void**>(taskbar.put())))
            || !taskbar || FAILED(taskbar->HrInit()))
            return;
        m_taskbar = std::move(taskbar);
    }
    apply();
}

void TaskbarButton::show_count(std::optional<UnreadCount> count)
{
    m_count = count;
    apply();
}

void TaskbarButton::apply()
{
    if (!m_taskbar || (m_shown && *m_shown == m_count))
        return;
    HICON icon = nullptr;
    std::wstring description;
    if (m_count) {
        icon = draw_count(m_count->label());
        description = runtime::widen(unread_count_description(*m_count));
    }
    if (m_count && !icon)
        return;
    if (SUCCEEDED(m_taskbar->SetOverlayIcon(m_window, icon, m_count ? description.c_str() : nullptr)))
        m_shown = m_count;
    // The taskbar keeps a copy of its own.
    if (icon)
        DestroyIcon(icon);
}

}
