#pragma once

// The start page's first look, drawn by the window itself: the logo where
// the page puts it, on the background colour that the window and the web
// view already paint. The engine's processes take a while to paint
// anything; until then the window shows this instead of an empty
// rectangle, and the page, when it paints, draws the same pixels there.
//
// Threads: created and used only on the message-loop thread. Owned by the
// window's web view; the parent window must outlive it.

#include "shell/shell.hpp"

#include <windows.h>

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace mirtelo::shell::win32 {

class FirstLook {
public:
    // A child window of `parent` that shows the logo over the web view from
    // the parent's first frame on. The PNG bytes are decoded when the logo
    // is first painted; an undecodable logo hides the window for good, since
    // a square of background colour would hide the page's own logo. Nothing
    // is made for empty bytes.
    static std::unique_ptr<FirstLook> create(HWND parent, std::span<std::uint8_t const> logo_png, Color background);

    // Destroys the child window: the parent shows what lies under it again.
    ~FirstLook();
    FirstLook(FirstLook const&) = delete;
    FirstLook& operator=(FirstLook const&) = delete;

    // The parent's client area changed size or scale: moves the logo to its
    // new place and keeps it above the web view's own windows, which the
    // engine may have created after it.
    void fit();

private:
    FirstLook(HWND parent, std::vector<std::uint8_t> logo_png, Color background);

    static LRESULT CALLBACK window_procedure(HWND, UINT, WPARAM, LPARAM) noexcept;
    void paint();
    // The logo at `size` device pixels square, composed on the background
    // colour into the bitmap that paint() copies; no bitmap when the logo
    // cannot be decoded.
    void compose(int size, double corner_radius);

    HWND m_parent;
    HWND m_window { nullptr };
    Color m_background;
    std::vector<std::uint8_t> m_png;
    // The decoded logo: straight-alpha RGBA rows, top row first.
    std::vector<std::uint8_t> m_pixels;
    UINT m_pixels_width { 0 };
    UINT m_pixels_height { 0 };
    bool m_decoded { false };
    bool m_failed { false };
    // What compose() last made, and for which size and corners.
    HBITMAP m_bitmap { nullptr };
    int m_bitmap_size { 0 };
    double m_bitmap_radius { 0 };
    double m_corner_radius { 0 };
};

}
