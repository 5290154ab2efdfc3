// The built-in origin's responses: the asset table under the client's own
// scheme, and nothing read from disk.

#include "gtk_app.hpp"

#include "build_settings.hpp"
#include "glib_support.hpp"
#include "warm_up.hpp"

#include <gio/gio.h>

#include <string>
#include <utility>

namespace mirtelo::shell::gtk {

void GtkApp::on_app_scheme_request(WebKitURISchemeRequest* request, gpointer self) noexcept
{
    try {
        static_cast<GtkApp*>(self)->serve_built_in(request);
    } catch (...) {
        GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, "built-in content could not be served");
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
    }
}

void GtkApp::serve_built_in(WebKitURISchemeRequest* request)
{
    auto const* path = webkit_uri_scheme_request_get_path(request);
    auto served = m_context.assets.resolve(path ? path : "");
    if (!served || !served->has_value()) {
        auto message = served ? std::string("no built-in asset answers this path") : served.error().message;
        GError* error = g_error_new_literal(G_IO_ERROR, served ? G_IO_ERROR_NOT_FOUND : G_IO_ERROR_FAILED, message.c_str());
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }

    auto* content = new Bytes(std::move((*served)->content));
    GBytes* bytes = g_bytes_new_with_free_func(content->data(), content->size(),
        [](gpointer data) { delete static_cast<Bytes*>(data); }, content);
    GObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes));
    auto size = static_cast<gint64>(g_bytes_get_size(bytes));
    g_bytes_unref(bytes);

    GObjectPtr<WebKitURISchemeResponse> response(webkit_uri_scheme_response_new(stream.get(), size));
    std::string const mime_type((*served)->mime_type);
    webkit_uri_scheme_response_set_content_type(response.get(), mime_type.c_str());
    // Without a header of its own the type reaches the document loader but
    // not fetch(), which reads only response headers.
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", mime_type.c_str());
    // Offline, a lookup could still reach a resolver on the local network:
    // the start page only waits then, and asks the network nothing.
    if (warms_up_connection(mime_type) && g_network_monitor_get_network_available(g_network_monitor_get_default())) {
        auto const link = warm_up_header_value(build::SERVICE_HOST);
        soup_message_headers_append(headers, std::string(WARM_UP_HEADER_NAME).c_str(), link.c_str());
    }
    webkit_uri_scheme_response_set_http_headers(response.get(), headers);
    webkit_uri_scheme_request_finish_with_response(request, response.get());
}

}
