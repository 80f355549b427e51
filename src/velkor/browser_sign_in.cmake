velkor_module(NAME browser_sign_in
  SOURCES browser_sign_in.hpp browser_sign_in.cpp
  IMPORTS env firebase_config utils platform_runtime platform_text platform_net platform_misc
          Boost::headers nlohmann_json::nlohmann_json PkgConfig::SODIUM)

# The sign-in page is embedded at build time as a raw string literal.
set(_sign_in_page ${CMAKE_CURRENT_SOURCE_DIR}/browser_sign_in/sign_in_page.html)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_sign_in_page})
file(READ ${_sign_in_page} _sign_in_page_text)
set(_sign_in_page_inc ${CMAKE_CURRENT_BINARY_DIR}/browser_sign_in_generated/browser_sign_in_page.inc)
file(WRITE ${_sign_in_page_inc}.tmp
  "// Generated from browser_sign_in/sign_in_page.html.\nconst std::string_view HTML_TEMPLATE = R\"velkorpage(${_sign_in_page_text})velkorpage\";\n")
file(COPY_FILE ${_sign_in_page_inc}.tmp ${_sign_in_page_inc} ONLY_IF_DIFFERENT)
target_include_directories(velkor_browser_sign_in PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/browser_sign_in_generated)
