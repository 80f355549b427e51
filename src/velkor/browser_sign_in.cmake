velkor_module(NAME browser_sign_in
  SOURCES browser_sign_in.hpp browser_sign_in.cpp
  IMPORTS env firebase_config utils platform_runtime platform_text platform_net platform_misc
          Boost::headers nlohmann_json::nlohmann_json PkgConfig::SODIUM)

# The sign-in pages are embedded at build time as raw string literals.
set(_sign_in_pages HTML_TEMPLATE sign_in_page EMULATOR_HTML_TEMPLATE emulator_sign_in_page)
set(_sign_in_page_inc ${CMAKE_CURRENT_BINARY_DIR}/browser_sign_in_generated/browser_sign_in_page.inc)
set(_sign_in_page_code "")
while(_sign_in_pages)
  list(POP_FRONT _sign_in_pages _name _file)
  set(_page ${CMAKE_CURRENT_SOURCE_DIR}/browser_sign_in/${_file}.html)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_page})
  file(READ ${_page} _page_text)
  string(APPEND _sign_in_page_code
    "// Generated from browser_sign_in/${_file}.html.\nconst std::string_view ${_name} = R\"velkorpage(${_page_text})velkorpage\";\n")
endwhile()
file(WRITE ${_sign_in_page_inc}.tmp "${_sign_in_page_code}")
file(COPY_FILE ${_sign_in_page_inc}.tmp ${_sign_in_page_inc} ONLY_IF_DIFFERENT)
target_include_directories(velkor_browser_sign_in PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/browser_sign_in_generated)
