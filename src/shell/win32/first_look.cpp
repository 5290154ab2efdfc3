#include "first_look.hpp"

#include "com_support.hpp"
#include "start_page.hpp"
#include "wic_image.hpp"
#include "win32_app.hpp"

#include <algorithm>
#include <cmath>

namespace mirtelo::shell::win32 {

namespace {

constexpr wchar_t const* WINDOW_CLASS_NAME = L"MirteloFirstLook";

bool register_window_class(WNDPROC procedure)
{
    static bool const registered = [procedure] {
        WNDCLASSEXW window_class {};
        window_class.cbSize = sizeof window_class;
        // The whole logo is drawn again at a new size.
        window_class.style = CS_HREDRAW | CS_VREDRAW;
        window_class.lpfnWndProc = procedure;
        window_class.hInstance = GetModuleHandleW(nullptr);
        window_class.hCursor = LoadCursorW(nullptr, IDC_ARROW);
        window_class.lpszClassName = WINDOW_CLASS_NAME;
        return RegisterClassExW(&window_class) != 0 || GetLastError() == ERROR_CLASS_ALREADY_EXISTS;
    }();
    return registered;
}

// One source pixel's share of an output pixel.
struct Weight {
    UINT source;
    float share;
};

// How much of each source pixel along one axis falls into each of `size`
// output pixels: each output pixel averages the stretch of the source that
// it covers, which keeps every line of a downscaled picture.
std::vector<std::vector<Weight>> area_weights(UINT source_size, int size)
{
    std::vector<std::vector<Weight>> weights(static_cast<std::size_t>(size));
    double const step = static_cast<double>(source_size) / size;
    for (int i = 0; i < size; ++i) {
        double const from = i * step;
        double const to = from + step;
        for (auto j = static_cast<UINT>(from); j < source_size && j < to; ++j) {
            double const covered = std::min<double>(to, j + 1) - std::max<double>(from, j);
            if (covered > 0)
                weights[static_cast<std::size_t>(i)].push_back({ j, static_cast<float>(covered / step) });
        }
    }
    return weights;
}

// The straight-alpha RGBA picture at size x size, premultiplied, which
// averages without dark fringes at transparent edges, and in the range 0..1.
std::vector<float> resample(std::span<std::uint8_t const> pixels, UINT width, UINT height, int size)
{
    auto const across = area_weights(width, size);
    auto const down = area_weights(height, size);
    auto const columns = static_cast<std::size_t>(size);
    std::vector<float> rows(std::size_t { height } * columns * 4);
    for (std::size_t y = 0; y < height; ++y) {
        auto const* source = pixels.data() + y * width * 4;
        for (std::size_t x = 0; x < columns; ++x) {
            float* out = rows.data() + (y * columns + x) * 4;
            for (auto const& weight : across[x]) {
                auto const* pixel = source + weight.source * 4;
                float const alpha = pixel[3] * weight.share / 255.f;
                for (std::size_t channel = 0; channel < 3; ++channel)
                    out[channel] += pixel[channel] * alpha / 255.f;
                out[3] += alpha;
            }
        }
    }
    std::vector<float> scaled(columns * columns * 4);
    for (std::size_t y = 0; y < columns; ++y) {
        for (auto const& weight : down[y]) {
            float const* source = rows.data() + std::size_t { weight.source } * columns * 4;
            float* out = scaled.data() + y * columns * 4;
            for (std::size_t i = 0; i < columns * 4; ++i)
                out[i] += source[i] * weight.share;
        }
    }
    return scaled;
}

// How much of the pixel whose centre is (x, y) lies inside the square of
// `size` with corners of `radius`: whole inside, none outside, and along
// the rounded corners the share that an anti-aliased edge gives it.
float rounded_square_coverage(double x, double y, double size, double radius)
{
    double const nearest_x = std::clamp(x, radius, size - radius);
    double const nearest_y = std::clamp(y, radius, size - radius);
    double const distance = std::hypot(x - nearest_x, y - nearest_y);
    return static_cast<float>(std::clamp(radius + 0.5 - distance, 0.0, 1.0));
}

}

std::unique_ptr<FirstLook> FirstLook::create(HWND parent, std::span<std::uint8_t const> logo_png, Color background)
{
    if (logo_png.empty() || !register_window_class(window_procedure))
        return nullptr;
    std::unique_ptr<FirstLook> look(new FirstLook(parent, { logo_png.begin(), logo_png.end() }, background));
    // Hidden until fit() has placed it, above the web view.
    look->m_window = CreateWindowExW(0, WINDOW_CLASS_NAME, L"", WS_CHILD | WS_CLIPSIBLINGS, 0, 0, 0, 0, parent, nullptr,
        GetModuleHandleW(nullptr), look.get());
    if (!look->m_window)
        return nullptr;
    look->fit();
    return look;
}

FirstLook::FirstLook(HWND parent, std::vector<std::uint8_t> logo_png, Color background)
    : m_parent(parent)
    , m_background(background)
    , m_png(std::move(logo_png))
{
}

FirstLook::~FirstLook()
{
    if (m_window) {
        SetWindowLongPtrW(m_window, GWLP_USERDATA, 0);
        DestroyWindow(m_window);
    }
    if (m_bitmap)
        DeleteObject(m_bitmap);
}

void FirstLook::fit()
{
    if (!m_window || m_failed || IsIconic(m_parent))
        return;
    RECT client {};
    GetClientRect(m_parent, &client);
    auto const place = start_page_logo_place(client.right - client.left, client.bottom - client.top,
        static_cast<double>(window_dpi(m_parent)) / USER_DEFAULT_SCREEN_DPI);
    m_corner_radius = place.corner_radius;
    // The engine makes its own child windows when its controller is
    // created, and may put them above this one.
    SetWindowPos(m_window, HWND_TOP, place.x, place.y, place.size, place.size, SWP_NOACTIVATE | SWP_SHOWWINDOW);
    // The size may be the same at a new scale, with other corners.
    if (m_bitmap && m_bitmap_radius != m_corner_radius)
        InvalidateRect(m_window, nullptr, FALSE);
}

LRESULT CALLBACK FirstLook::window_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) noexcept
{
    switch (message) {
    case WM_NCCREATE: {
        auto const* create = reinterpret_cast<CREATESTRUCTW const*>(lparam);
        SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
        break;
    }
    case WM_NCHITTEST:
        // The page under the logo gets the mouse, as if the logo were its
        // own.
        return HTTRANSPARENT;
    case WM_ERASEBKGND:
        // Every pixel is painted at once by WM_PAINT.
        return 1;
    case WM_PAINT:
        if (auto* look = reinterpret_cast<FirstLook*>(GetWindowLongPtrW(window, GWLP_USERDATA))) {
            guarded_callback("the window's first look", [&] { look->paint(); });
            return 0;
        }
        break;
    case WM_NCDESTROY:
        // The parent went first; nothing is left to destroy.
        if (auto* look = reinterpret_cast<FirstLook*>(GetWindowLongPtrW(window, GWLP_USERDATA)))
            look->m_window = nullptr;
        SetWindowLongPtrW(window, GWLP_USERDATA, 0);
        break;
    default:
        break;
    }
    return DefWindowProcW(window, message, wparam, lparam);
}

void FirstLook::paint()
{
    PAINTSTRUCT paint {};
    HDC target = BeginPaint(m_window, &paint);
    RECT area {};
    GetClientRect(m_window, &area);
    int const size = area.right - area.left;
    if (size > 0 && (!m_bitmap || m_bitmap_size != size || m_bitmap_radius != m_corner_radius))
        compose(size, m_corner_radius);
    if (m_bitmap) {
        HDC source = CreateCompatibleDC(target);
        HGDIOBJ const previous = SelectObject(source, m_bitmap);
        BitBlt(target, 0, 0, size, size, source, 0, 0, SRCCOPY);
        SelectObject(source, previous);
        DeleteDC(source);
    }
    EndPaint(m_window, &paint);
    if (!m_bitmap) {
        // A square of background colour would hide the page's own logo
        // once it has painted; better no first look at all.
        m_failed = true;
        ShowWindow(m_window, SW_HIDE);
    }
}

void FirstLook::compose(int size, double corner_radius)
{
    if (!m_decoded) {
        m_decoded = true;
        auto picture = decode_with_wic(m_png);
        m_png = {};
        if (picture) {
            m_pixels = std::move(picture->rgba);
            m_pixels_width = picture->width;
            m_pixels_height = picture->height;
        }
    }
    if (m_bitmap) {
        DeleteObject(m_bitmap);
        m_bitmap = nullptr;
    }
    if (m_pixels.empty())
        return;

    BITMAPINFO info {};
    info.bmiHeader.biSize = sizeof info.bmiHeader;
    info.bmiHeader.biWidth = size;
    info.bmiHeader.biHeight = -size; // rows from the top
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    info.bmiHeader.biCompression = BI_RGB;
    void* bits = nullptr;
    HBITMAP bitmap = CreateDIBSection(nullptr, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
    if (!bitmap || !bits) {
        if (bitmap)
            DeleteObject(bitmap);
        return;
    }

    // The logo, clipped to its rounded corners, over the background colour:
    // what the page shows there once it has painted.
    auto const logo = resample(m_pixels, m_pixels_width, m_pixels_height, size);
    float const background[3] { m_background.red / 255.f, m_background.green / 255.f, m_background.blue / 255.f };
    auto* out = static_cast<std::uint8_t*>(bits);
    auto const side = static_cast<std::size_t>(size);
    for (std::size_t y = 0; y < side; ++y) {
        for (std::size_t x = 0; x < side; ++x) {
            auto const at = (y * side + x) * 4;
            float const coverage = rounded_square_coverage(static_cast<double>(x) + 0.5, static_cast<double>(y) + 0.5,
                size, corner_radius);
            float const alpha = logo[at + 3] * coverage;
            // RGBA in, BGRX out.
            for (std::size_t channel = 0; channel < 3; ++channel) {
                float const value = logo[at + channel] * coverage + background[channel] * (1 - alpha);
                out[at + 2 - channel] = static_cast<std::uint8_t>(std::lround(std::clamp(value, 0.f, 1.f) * 255));
            }
            out[at + 3] = 255;
        }
    }
    GdiFlush();
    m_bitmap = bitmap;
    m_bitmap_size = size;
    m_bitmap_radius = corner_radius;
}

}
