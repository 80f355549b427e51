velkor_module(NAME main
  SOURCES main.hpp main.cpp
  IMPORTS velkor env platform_runtime platform_tui nlohmann_json::nlohmann_json)
# The install record beside the executable: every copy built here is a development install of
# this source directory.
file(GENERATE OUTPUT ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/direct_url.json
  CONTENT "{\"url\": \"file://${CMAKE_SOURCE_DIR}\", \"dir_info\": {\"editable\": true}}\n")
install(FILES ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/direct_url.json DESTINATION ${CMAKE_INSTALL_BINDIR})
