# The data-source service and its health check.
pkg_check_modules(PROMLIB_SIMDJSON REQUIRED IMPORTED_TARGET simdjson)
plugin_library(promlib_service
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/service.cc ${CMAKE_CURRENT_SOURCE_DIR}/health.cc
  DEPS promlib_querydata promlib_resource promlib_client promlib_models promlib_instrumentation sdk_instancemgmt
       sdk_httpclient sdk_config PkgConfig::PROMLIB_SIMDJSON)
plugin_test(promlib_service_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/service_test.cc DEPS promlib_service)
if(TARGET promlib_service_test)
  pkg_check_modules(PROMLIB_HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
  target_link_libraries(promlib_service_test PRIVATE PkgConfig::PROMLIB_HTTPLIB)
endif()
