/*
 * Covers the parent window's client area with a message and two buttons, and passes the user's
 * choice on as a posted task. The constructor creates the controls without size or place; show
 * checks that they exist, has fit lay them out and only then makes them visible. Layout and font
 * follow the parent's current size and dpi, so fit has to run again when either changes. Mouse
 * clicks arrive through the window's procedure and keys through the buttons' replaced one, and
 * both end in the same answer method.
 */
#include "engine_failure.hpp"

#include "win32_app.hpp"

#include <algorithm>
#include <cwchar>

namespace mirtelo::shell::win32 {

namespace {

constexpr wchar_t const* CLASS_NAME = L"MirteloEngineFailure";

// Logical pixels at 96 dots per inch, and points for the fonts.
constexpr int MESSAGE_WIDTH = 560;
constexpr int MARGIN = 24;
constexpr int BUTTON_WIDTH = 168;
constexpr int BUTTON_HEIGHT = 34;
constexpr int BUTTON_GAP = 12;
constexpr int MESSAGE_TO_BUTTONS = 28;
constexpr int FONT_POINTS = 11;

// Rounds to the nearest pixel: a margin of 24 becomes 36 at 144 dpi.
int scaled(int logical, UINT dpi) { return MulDiv(logical, static_cast<int>(dpi), USER_DEFAULT_SCREEN_DPI); }

// Light text on a dark background and dark text on a light one, by the
// background's perceived brightness.
COLORREF text_color_on(Color background)
{
    // The weights add up to 1000, so channels of 0 to 255 give a brightness in the same range.
    // Pure green comes to 149 and gets dark text; pure blue comes to 29 and gets light text.
    int const brightness = (background.red * 299 + background.green * 587 + background.blue * 114) / 1000;
    return brightness < 128 ? RGB(0xF2, 0xF4, 0xF8) : RGB(0x14, 0x18, 0x20);
}

}

std::unique_ptr<EngineFailure> EngineFailure::show(HWND parent, Color background, Answers answers,
    std::function<void(std::function<void()>)> post)
{
    // The class is registered once per process, on the first call. A failure is remembered as
    // well, and later calls then return null without another try.
    static bool const registered = [] {
        WNDCLASSEXW window_class {};
        window_class.cbSize = sizeof window_class;
        window_class.lpfnWndProc = &EngineFailure::window_procedure;
        window_class.hInstance = GetModuleHandleW(nullptr);
        window_class.hCursor = LoadCursorW(nullptr, IDC_ARROW);
        window_class.lpszClassName = CLASS_NAME;
        return RegisterClassExW(&window_class) != 0;
    }();
    if (!registered)
        return nullptr;
    // The constructor cannot report failure, so a handle left null is the sign of it; returning
    // null destroys whatever had been created.
    std::unique_ptr<EngineFailure> failure(new EngineFailure(parent, background, std::move(answers), std::move(post)));
    if (!failure->m_window || !failure->m_message || !failure->m_try_again || !failure->m_close)
        return nullptr;
    failure->fit();
    ShowWindow(failure->m_window, SW_SHOWNA);
    // Focus moves only if the parent is already the active window, so a failure in the background
    // does not take the keyboard from elsewhere.
    if (GetActiveWindow() == parent)
        failure->take_focus();
    return failure;
}

EngineFailure::EngineFailure(HWND parent, Color background, Answers answers, std::function<void(std::function<void()>)> post)
    : m_parent(parent)
    , m_background(CreateSolidBrush(RGB(background.red, background.green, background.blue)))
    , m_text_color(text_color_on(background))
    , m_answers(std::move(answers))
    , m_post(std::move(post))
{
    HINSTANCE const instance = GetModuleHandleW(nullptr);
    // Hidden until it has its place, so that nothing is drawn at the
    // parent's corner first.
    m_window = CreateWindowExW(WS_EX_CONTROLPARENT, CLASS_NAME, ENGINE_FAILURE_MESSAGE, WS_CHILD | WS_CLIPCHILDREN, 0, 0, 0,
        0, parent, nullptr, instance, this);
    if (!m_window)
        return;
    // A static control, so that screen readers read the message.
    m_message = CreateWindowExW(0, L"STATIC", ENGINE_FAILURE_MESSAGE, WS_CHILD | WS_VISIBLE | SS_CENTER | SS_NOPREFIX, 0, 0,
        0, 0, m_window, nullptr, instance, nullptr);
    m_try_again = CreateWindowExW(0, L"BUTTON", ENGINE_FAILURE_TRY_AGAIN, WS_CHILD | WS_VISIBLE | WS_TABSTOP | BS_DEFPUSHBUTTON,
        0, 0, 0, 0, m_window, nullptr, instance, nullptr);
    m_close = CreateWindowExW(0, L"BUTTON", ENGINE_FAILURE_CLOSE, WS_CHILD | WS_VISIBLE | WS_TABSTOP | BS_PUSHBUTTON, 0, 0, 0,
        0, m_window, nullptr, instance, nullptr);
    // The window's message loop has no dialog manager: the buttons take
    // Tab, the arrows and Return themselves.
    for (HWND button : { m_try_again, m_close }) {
        if (!button)
            continue;
        // The pointer is stored before the procedure is replaced, since button_procedure looks it
        // up on each message. Both buttons are of the same system class and share one original
        // procedure, so a single field holds it for the two.
        SetWindowLongPtrW(button, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
        m_button_procedure = reinterpret_cast<WNDPROC>(
            SetWindowLongPtrW(button, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&EngineFailure::button_procedure)));
    }
}

EngineFailure::~EngineFailure()
{
    // The window goes first: its controls still use the font and its painting the brush until
    // then.
    if (m_window)
        DestroyWindow(m_window);
    if (m_font)
        DeleteObject(m_font);
    if (m_background)
        DeleteObject(m_background);
}

void EngineFailure::make_font()
{
    UINT const dpi = window_dpi(m_parent);
    if (m_font && dpi == m_font_dpi)
        return;
    NONCLIENTMETRICSW metrics {};
    metrics.cbSize = sizeof metrics;
    LOGFONTW font {};
    if (SystemParametersInfoW(SPI_GETNONCLIENTMETRICS, sizeof metrics, &metrics, 0))
        font = metrics.lfMessageFont;
    else
        std::wcscpy(font.lfFaceName, L"Tahoma");
    // A negative height asks for the character height without the internal leading. 11 points give
    // -15 at 96 dpi and -22 at 144.
    font.lfHeight = -MulDiv(FONT_POINTS, static_cast<int>(dpi), 72);
    font.lfWidth = 0;
    HFONT made = CreateFontIndirectW(&font);
    if (!made)
        return;
    // The controls get the new font before the old one is deleted, so none is left holding a dead
    // handle. If creation failed above, the old font stays in use.
    for (HWND control : { m_message, m_try_again, m_close })
        SendMessageW(control, WM_SETFONT, reinterpret_cast<WPARAM>(made), FALSE);
    if (m_font)
        DeleteObject(m_font);
    m_font = made;
    m_font_dpi = dpi;
}

void EngineFailure::fit()
{
    // Comes first because the message is measured with this font below.
    make_font();
    UINT const dpi = window_dpi(m_parent);
    RECT client {};
    GetClientRect(m_parent, &client);
    int const width = client.right - client.left;
    int const height = client.bottom - client.top;
    // Above whatever windows an engine left or made.
    SetWindowPos(m_window, HWND_TOP, 0, 0, width, height, SWP_NOACTIVATE);

    // The message wraps within its width; its height is what the text needs.
    int const message_width = std::max(1, std::min(scaled(MESSAGE_WIDTH, dpi), width - 2 * scaled(MARGIN, dpi)));
    RECT text { 0, 0, message_width, 0 };
    HDC dc = GetDC(m_message);
    HGDIOBJ const old = SelectObject(dc, m_font ? static_cast<HGDIOBJ>(m_font) : GetStockObject(DEFAULT_GUI_FONT));
    DrawTextW(dc, ENGINE_FAILURE_MESSAGE, -1, &text, DT_CALCRECT | DT_CENTER | DT_WORDBREAK | DT_NOPREFIX);
    SelectObject(dc, old);
    ReleaseDC(m_message, dc);
    int const message_height = text.bottom - text.top;

    int const button_width = scaled(BUTTON_WIDTH, dpi);
    int const button_height = scaled(BUTTON_HEIGHT, dpi);
    int const gap = scaled(BUTTON_GAP, dpi);
    int const block = message_height + scaled(MESSAGE_TO_BUTTONS, dpi) + button_height;
    // A little above the middle, where the eye looks first.
    int const top = std::max(0, (height - block) * 2 / 5);
    SetWindowPos(m_message, nullptr, (width - message_width) / 2, top, message_width, message_height, SWP_NOZORDER | SWP_NOACTIVATE);
    int const buttons_top = top + message_height + scaled(MESSAGE_TO_BUTTONS, dpi);
    int const buttons_left = (width - 2 * button_width - gap) / 2;
    SetWindowPos(m_try_again, nullptr, buttons_left, buttons_top, button_width, button_height, SWP_NOZORDER | SWP_NOACTIVATE);
    SetWindowPos(m_close, nullptr, buttons_left + button_width + gap, buttons_top, button_width, button_height,
        SWP_NOZORDER | SWP_NOACTIVATE);
    InvalidateRect(m_window, nullptr, TRUE);
}

void EngineFailure::take_focus()
{
    HWND const focused = GetFocus();
    // Focus that is already on one of the buttons stays there, so a repeated call does not undo
    // the user's move to the other.
    if (focused != m_try_again && focused != m_close)
        SetFocus(m_try_again);
}

void EngineFailure::answer(HWND button)
{
    auto const& chosen = button == m_try_again ? m_answers.try_again : m_answers.close;
    // The callback is copied into the task and runs after the button's message has been handled,
    // so it may destroy this object without pulling the window from under its own procedure. An
    // empty callback is ignored.
    if (chosen)
        m_post(chosen);
}

LRESULT CALLBACK EngineFailure::window_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) noexcept
{
    // The constructor passes this as the creation parameter. Messages that arrive before it is
    // stored get the default handling.
    if (message == WM_NCCREATE) {
        auto const* create = reinterpret_cast<CREATESTRUCTW const*>(lparam);
        SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
    }
    auto* self = reinterpret_cast<EngineFailure*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    if (!self)
        return DefWindowProcW(window, message, wparam, lparam);
    switch (message) {
    case WM_ERASEBKGND: {
        RECT area {};
        GetClientRect(window, &area);
        FillRect(reinterpret_cast<HDC>(wparam), &area, self->m_background);
        return 1;
    }
    case WM_CTLCOLORSTATIC: {
        HDC dc = reinterpret_cast<HDC>(wparam);
        SetTextColor(dc, self->m_text_color);
        SetBkMode(dc, TRANSPARENT);
        return reinterpret_cast<LRESULT>(self->m_background);
    }
    case WM_CTLCOLORBTN:
        // The corners around a button's face.
        return reinterpret_cast<LRESULT>(self->m_background);
    case WM_COMMAND:
        // A menu command carries the same zero code as BN_CLICKED; a control's handle in lparam
        // tells a button's click apart.
        if (HIWORD(wparam) == BN_CLICKED && lparam)
            self->answer(reinterpret_cast<HWND>(lparam));
        return 0;
    case WM_NCDESTROY:
        // From here on the window no longer leads back to the object, and late messages get the
        // default handling.
        SetWindowLongPtrW(window, GWLP_USERDATA, 0);
        break;
    default:
        break;
    }
    return DefWindowProcW(window, message, wparam, lparam);
}

LRESULT CALLBACK EngineFailure::button_procedure(HWND button, UINT message, WPARAM wparam, LPARAM lparam) noexcept
{
    auto* self = reinterpret_cast<EngineFailure*>(GetWindowLongPtrW(button, GWLP_USERDATA));
    if (!self)
        return DefWindowProcW(button, message, wparam, lparam);
    if (message == WM_KEYDOWN) {
        // With two buttons, forward and backward lead to the same place, so Tab, Shift+Tab and
        // both arrows just switch to the other one.
        HWND const other = button == self->m_try_again ? self->m_close : self->m_try_again;
        switch (wparam) {
        case VK_TAB:
        case VK_LEFT:
        case VK_RIGHT:
            SetFocus(other);
            return 0;
        case VK_RETURN:
            // Return answers for the button that has the focus, not for the default one.
            self->answer(button);
            return 0;
        default:
            break;
        }
    }
    // Without this the system beeps at the characters of those keys.
    if (message == WM_CHAR && (wparam == L'\t' || wparam == L'\r'))
        return 0;
    return CallWindowProcW(self->m_button_procedure, button, message, wparam, lparam);
}

}
