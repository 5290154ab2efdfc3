#pragma once

// What the window shows, drawn by itself, once its engine has been given up:
// there is no engine left to draw a page. A message in the window's own
// colours, with "Tentar novamente" and "Fechar".
//
// Threads: created and used only on the message-loop thread. Owned by the
// window's web view; the parent window must outlive it. Both answers are
// handed to the owner through `post`, so that the owner may destroy the
// notice from them.

#include "shell/shell.hpp"

#include <windows.h>

#include <functional>
#include <memory>

namespace mirtelo::shell::win32 {

inline constexpr wchar_t const* ENGINE_FAILURE_MESSAGE = L"O Mirtelo não conseguiu iniciar o navegador interno.";
inline constexpr wchar_t const* ENGINE_FAILURE_TRY_AGAIN = L"Tentar novamente";
inline constexpr wchar_t const* ENGINE_FAILURE_CLOSE = L"Fechar";

class EngineFailure {
public:
    struct Answers {
        std::function<void()> try_again;
        std::function<void()> close;
    };

    // A child window over the whole client area of `parent`, above its
    // other children, with the keyboard focus on "Tentar novamente". Null
    // when the system cannot make the windows.
    static std::unique_ptr<EngineFailure> show(HWND parent, Color background, Answers answers,
        std::function<void(std::function<void()>)> post);

    ~EngineFailure();
    EngineFailure(EngineFailure const&) = delete;
    EngineFailure& operator=(EngineFailure const&) = delete;

    // The parent's client area changed size or scale.
    void fit();
    // The window became the active one: the keys go to the buttons.
    void take_focus();

private:
    EngineFailure(HWND parent, Color background, Answers answers, std::function<void(std::function<void()>)> post);

    static LRESULT CALLBACK window_procedure(HWND, UINT, WPARAM, LPARAM) noexcept;
    static LRESULT CALLBACK button_procedure(HWND, UINT, WPARAM, LPARAM) noexcept;
    void answer(HWND button);
    void make_font();

    HWND m_parent;
    HWND m_window { nullptr };
    HWND m_message { nullptr };
    HWND m_try_again { nullptr };
    HWND m_close { nullptr };
    // The buttons' own procedure, which ours hands every other message.
    WNDPROC m_button_procedure { nullptr };
    HBRUSH m_background { nullptr };
    COLORREF m_text_color { 0 };
    HFONT m_font { nullptr };
    UINT m_font_dpi { 0 };
    Answers m_answers;
    std::function<void(std::function<void()>)> m_post;
};

}
