# The allocator of the plugin and of the benchmarks that measure it, linked
# through the plugin_allocator target (see the README for the choice).
set(PLUGIN_ALLOCATOR "jemalloc" CACHE STRING "Allocator linked into the plugin: jemalloc, mimalloc, tcmalloc or system")
set_property(CACHE PLUGIN_ALLOCATOR PROPERTY STRINGS jemalloc mimalloc tcmalloc system)

add_library(plugin_allocator INTERFACE)
# The sanitizers bring their own allocator.
if(PLUGIN_SANITIZE OR PLUGIN_ALLOCATOR STREQUAL "system")
elseif(PLUGIN_ALLOCATOR STREQUAL "jemalloc")
  pkg_check_modules(PLUGIN_JEMALLOC REQUIRED IMPORTED_TARGET jemalloc)
  target_link_libraries(plugin_allocator INTERFACE PkgConfig::PLUGIN_JEMALLOC)
  # The settings are read by the allocator from a symbol of the executable,
  # so the file is compiled into each one that links the target.
  target_sources(plugin_allocator INTERFACE ${CMAKE_SOURCE_DIR}/sdk/core/jemalloc_conf.c)
elseif(PLUGIN_ALLOCATOR STREQUAL "mimalloc")
  find_package(mimalloc REQUIRED)
  target_link_libraries(plugin_allocator INTERFACE mimalloc)
elseif(PLUGIN_ALLOCATOR STREQUAL "tcmalloc")
  pkg_check_modules(PLUGIN_TCMALLOC REQUIRED IMPORTED_TARGET libtcmalloc_minimal)
  target_link_libraries(plugin_allocator INTERFACE PkgConfig::PLUGIN_TCMALLOC)
else()
  message(FATAL_ERROR "PLUGIN_ALLOCATOR: unknown allocator ${PLUGIN_ALLOCATOR}")
endif()
