#include "web_view.hpp"

#include "runtime/win32_text.hpp"
#include "runtime_check.hpp"

namespace mirtelo::shell::win32 {

// The seam for the web view. A build with the web view SDK creates its
// environment here (with options.user_data_folder), then the controller
// inside `window`, sets the background colour, serves the built-in content
// host and reports page loads to options.page_load_hook. This build has no
// SDK, so after the runtime check it can only explain why there is no view.
Result<std::unique_ptr<WebView>> create_web_view(HWND, WebViewOptions const& options)
{
    auto const version = installed_runtime_version();
    if (!version) {
        show_runtime_missing_dialog();
        return make_error("could not find the WebView2 runtime, so window \"" + options.window_label + "\" has no web view");
    }
    return make_error("the WebView2 runtime " + runtime::narrow(*version)
        + " is installed, but this build carries no web view (it was built without the WebView2 SDK), so window \""
        + options.window_label + "\" cannot show its pages");
}

}
