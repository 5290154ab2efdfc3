# Release builds are small: code and data that nothing reaches are dropped
# at link time, and link-time optimisation inlines across the core's files.
# The client is one executable that starts often, so its size is part of how
# fast it starts.
include(CheckIPOSupported)
check_ipo_supported(RESULT mirtelo_ipo_supported OUTPUT mirtelo_ipo_output LANGUAGES CXX)
if(mirtelo_ipo_supported)
  set(CMAKE_INTERPROCEDURAL_OPTIMIZATION_RELEASE ON)
endif()
add_compile_options("$<$<CONFIG:Release>:-ffunction-sections;-fdata-sections>")
add_link_options("$<$<CONFIG:Release>:-Wl,--gc-sections>")
if(WIN32)
  # The Windows image ships as built; nothing reads its symbol table.
  add_link_options("$<$<CONFIG:Release>:-s>")
endif()
