// The built-in origin's responses: the asset table under
// http://app.localhost/, and the error page under the address it replaces.

#include "web_view.hpp"

#include "build_settings.hpp"
#include "runtime/win32_text.hpp"
#include "warm_up.hpp"

#include <objbase.h>

#include <cstring>
#include <string_view>
#include <utility>

namespace mirtelo::shell::win32 {

namespace {

// A stream over a copy of bytes, for the engine to read at its own pace.
ComPtr<IStream> memory_stream(Bytes const& bytes)
{
    HGLOBAL memory = GlobalAlloc(GMEM_MOVEABLE, bytes.size() ? bytes.size() : 1);
    if (!memory)
        return {};
    if (void* at = GlobalLock(memory)) {
        if (!bytes.empty())
            std::memcpy(at, bytes.data(), bytes.size());
        GlobalUnlock(memory);
    }
    ComPtr<IStream> stream;
    if (FAILED(CreateStreamOnHGlobal(memory, TRUE, stream.put()))) {
        GlobalFree(memory);
        return {};
    }
    // The memory block may be larger than asked for; the stream ends where
    // the bytes do.
    ULARGE_INTEGER size {};
    size.QuadPart = bytes.size();
    stream->SetSize(size);
    return stream;
}

}

using runtime::narrow;
using runtime::widen;

void Win32WebView::on_web_resource_requested(ICoreWebView2WebResourceRequestedEventArgs* args)
{
    ComPtr<ICoreWebView2WebResourceRequest> request;
    if (FAILED(args->get_Request(request.put())) || !request)
        return;
    CoTaskString uri;
    request->get_Uri(uri.put());
    auto const url = narrow(uri.text());

    int status = 200;
    wchar_t const* reason = L"OK";
    std::string content_type;
    Bytes body;
    bool built_in = false;
    if (m_error_page && !m_error_page->served && m_error_page->url == url) {
        m_error_page->served = true;
        m_core->RemoveWebResourceRequestedFilter(uri.text().c_str(), COREWEBVIEW2_WEB_RESOURCE_CONTEXT_DOCUMENT);
        content_type = "text/html; charset=utf-8";
        body.assign(m_error_page->html.begin(), m_error_page->html.end());
    } else if (auto path = content_request_path(url, MAPPED_HOST_CONTENT_ORIGIN)) {
        // Answered from the asset table only; nothing is ever read from disk.
        built_in = true;
        auto served = m_options.context->assets.resolve(*path);
        if (served && served->has_value()) {
            content_type = (*served)->mime_type;
            body = std::move((*served)->content);
        } else {
            status = served ? 404 : 500;
            reason = served ? L"Not Found" : L"Internal Server Error";
            content_type = "text/plain; charset=utf-8";
            std::string_view const text = served ? "no built-in asset answers this path" : "built-in content could not be read";
            body.assign(text.begin(), text.end());
        }
    } else {
        // Not ours: the engine loads it as usual.
        return;
    }

    auto stream = memory_stream(body);
    std::string header_lines = "Content-Type: " + content_type;
    // The start page asks the engine to make the login page's connection
    // while it waits; offline it asks the network nothing.
    if (built_in && warms_up_connection(content_type) && NetworkWatch::available())
        header_lines += "\r\n" + std::string(WARM_UP_HEADER_NAME) + ": " + warm_up_header_value(build::SERVICE_HOST);
    auto const headers = widen(header_lines);
    ComPtr<ICoreWebView2WebResourceResponse> response;
    if (stream && SUCCEEDED(m_environment->CreateWebResourceResponse(stream.get(), status, reason, headers.c_str(), response.put())))
        args->put_Response(response.get());
}

}
