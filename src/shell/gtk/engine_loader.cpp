#include "engine_module.hpp"

#include "glib_support.hpp"

#include <dlfcn.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>

namespace mirtelo::shell::gtk {

Result<EngineModule> load_engine_module()
{
    // From the executable's own folder, never from the library search path:
    // the module is part of this installation, not something the
    // environment may substitute.
    std::unique_ptr<char, decltype(&std::free)> executable(realpath("/proc/self/exe", nullptr), &std::free);
    if (!executable)
        return make_error("cannot find the executable's own folder to load the engine module");
    GCharPtr folder(g_path_get_dirname(executable.get()));
    GCharPtr joined(g_build_filename(folder.get(), MIRTELO_ENGINE_MODULE_DIR, ENGINE_MODULE_FILE, nullptr));
    // Without the "bin/.." that a report would otherwise show.
    GCharPtr path(g_canonicalize_filename(joined.get(), nullptr));
    // Bound in full now, so that a module that does not fit the engine
    // installed fails here, with the report, and not at some later call.
    // The engine's libraries hold about seventy thousand references to
    // resolve. In the ordinary order each is looked up among the
    // executable's libraries first and then again among the module's, which
    // took twice the work of the same binding at exec (370 M instructions
    // against 194 M in the module's own order, where the executable's
    // libraries are found as the module's dependencies: the same objects).
    // A library preloaded into the process (an allocator, a debugging tool)
    // must still come before the engine's own dependencies, which the
    // module's order would skip, so with one the ordinary order is kept.
    int flags = RTLD_NOW | RTLD_LOCAL;
    char const* preload = std::getenv("LD_PRELOAD");
    if ((!preload || !*preload) && access("/etc/ld.so.preload", F_OK) != 0)
        flags |= RTLD_DEEPBIND;
    void* module = dlopen(path.get(), flags);
    if (!module) {
        char const* why = dlerror();
        return make_error(std::string("the engine module ") + path.get() + " cannot be loaded: " + (why ? why : "unknown error")
            + "; reinstall the application");
    }
    void* entry = dlsym(module, ENGINE_MODULE_ENTRY);
    if (!entry)
        return make_error(std::string("the engine module ") + path.get() + " has no entry " + ENGINE_MODULE_ENTRY
            + "; reinstall the application");
    return EngineModule { reinterpret_cast<StartEngine>(entry) };
}

}
