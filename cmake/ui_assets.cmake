# Embeds the page (ui/index.html), its style sheet of fonts (ui/fonts/fonts.css) and the six font
# files into velkor_app. The fonts come from the npm package @fontsource/ibm-plex-sans-arabic that
# scripts/setup installs in node_modules; they are renamed to the names the page asks for.
# Included from app/CMakeLists.txt after velkor_app is declared.

set(_ui_fonts_dir "${PROJECT_SOURCE_DIR}/node_modules/@fontsource/ibm-plex-sans-arabic/files")
set(_ui_out "${CMAKE_CURRENT_BINARY_DIR}/ui_assets_data.cc")

# Each entry: served path|kind (html, css, woff2)|source file.
set(_ui_entries
  "/|html|${PROJECT_SOURCE_DIR}/ui/index.html"
  "/fonts/fonts.css|css|${PROJECT_SOURCE_DIR}/ui/fonts/fonts.css")
set(_ui_inputs "${PROJECT_SOURCE_DIR}/ui/index.html" "${PROJECT_SOURCE_DIR}/ui/fonts/fonts.css")
foreach(_script arabic latin)
  foreach(_weight 400 600 700)
    set(_file "${_ui_fonts_dir}/ibm-plex-sans-arabic-${_script}-${_weight}-normal.woff2")
    if(NOT EXISTS "${_file}")
      message(FATAL_ERROR "Missing ${_file}: run scripts/setup (it installs the npm packages).")
    endif()
    list(APPEND _ui_entries "/fonts/plex-${_script}-${_weight}.woff2|woff2|${_file}")
    list(APPEND _ui_inputs "${_file}")
  endforeach()
endforeach()

# The list goes to the script through a file, one entry a line.
string(REPLACE ";" "\n" _ui_manifest "${_ui_entries}")
# Rewritten only when it changes, so that a new configure does not rebuild the assets.
set(_ui_list "${CMAKE_CURRENT_BINARY_DIR}/ui_assets.list")
set(_ui_old "")
if(EXISTS "${_ui_list}")
  file(READ "${_ui_list}" _ui_old)
endif()
if(NOT _ui_old STREQUAL "${_ui_manifest}\n")
  file(WRITE "${_ui_list}" "${_ui_manifest}\n")
endif()

add_custom_command(
  OUTPUT "${_ui_out}"
  COMMAND "${CMAKE_COMMAND}" "-DMANIFEST=${_ui_list}"
          "-DOUT=${_ui_out}" -P "${PROJECT_SOURCE_DIR}/cmake/embed_ui.cmake"
  DEPENDS ${_ui_inputs} "${PROJECT_SOURCE_DIR}/cmake/embed_ui.cmake"
          "${_ui_list}"
  COMMENT "Embedding the page and its fonts"
  VERBATIM)
target_sources(velkor_app PRIVATE "${_ui_out}")
