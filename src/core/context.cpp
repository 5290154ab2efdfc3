/*
 * Assembles the application context from its parts, returning the first error from the package
 * info or the permission tables.
 */
#include "context.hpp"

namespace mirtelo {

Result<AppContext> make_context()
{
    auto config = make_app_config();
    // Must come before config is moved into the context below, since it reads from it.
    auto package_info = make_package_info(config);
    if (!package_info)
        return package_info.error();
    auto permissions = make_permission_tables();
    if (!permissions)
        return permissions.error();
    return AppContext {
        .config = std::move(config),
        .package_info = std::move(package_info).value(),
        .default_window_icon = default_window_icon(),
        .assets = AssetStore::built_in(),
        .permissions = std::move(permissions).value(),
        .page_security = make_page_security_settings(),
    };
}

}
