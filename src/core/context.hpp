#pragma once

// The application context: everything the client hands to the window shell,
// built once by the context construction function and immutable afterwards.

#include "assets.hpp"
#include "config.hpp"
#include "permissions.hpp"
#include "result.hpp"

namespace mirtelo {

struct AppContext {
    AppConfig config;
    PackageInfo package_info;
    WindowIcon default_window_icon;
    AssetStore assets;
    PermissionTables permissions;
    PageSecuritySettings page_security;
};

// The context construction function. It reads no input; its only failure is
// a compiled-in constant that does not parse, which start-up treats as fatal.
Result<AppContext> make_context();

}
