// The engine module's entry, the only symbol it exports
// (engine_module.hpp).

#include "engine_module.hpp"

extern "C" [[gnu::visibility("default")]] mirtelo::Result<std::unique_ptr<mirtelo::shell::gtk::EngineApp>>
mirtelo_start_engine(mirtelo::shell::gtk::EngineStart&& start)
{
    return mirtelo::shell::gtk::start_engine_module(std::move(start));
}

// The executable looks the entry up by name; this keeps its type and its
// name together.
static_assert(std::is_same_v<decltype(&mirtelo_start_engine), mirtelo::shell::gtk::StartEngine>);
