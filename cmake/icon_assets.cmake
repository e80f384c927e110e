# The program's icon: the drawing app/assets/velkor-whatsapp.svg, rendered at build time into a
# PNG for each size the desktop asks for (app/icons/ in the build folder, where scripts/package
# takes them too), and embedded with the drawing into velkor_app (app/platform/icon.h).
# Included from app/CMakeLists.txt after velkor_app is declared.

pkg_check_modules(RSVG REQUIRED IMPORTED_TARGET librsvg-2.0 cairo)
# A build tool, not part of the program (and not built for Windows).
add_executable(render_icon "${PROJECT_SOURCE_DIR}/cmake/render_icon.cc")
target_link_libraries(render_icon PRIVATE PkgConfig::RSVG)

set(_icon_svg "${PROJECT_SOURCE_DIR}/app/assets/velkor-whatsapp.svg")
set(_icon_dir "${CMAKE_CURRENT_BINARY_DIR}/icons")
set(_icon_pngs "")
# Keep in step with kIconSizes in app/platform/icon.h.
foreach(_size 16 32 48 64 128 256)
  set(_png "${_icon_dir}/velkor-whatsapp-${_size}.png")
  add_custom_command(
    OUTPUT "${_png}"
    COMMAND "${CMAKE_COMMAND}" -E make_directory "${_icon_dir}"
    COMMAND render_icon "${_icon_svg}" ${_size} "${_png}"
    DEPENDS render_icon "${_icon_svg}"
    COMMENT "Rendering the icon at ${_size} pixels"
    VERBATIM)
  list(APPEND _icon_pngs "${_png}")
endforeach()

set(_icon_out "${CMAKE_CURRENT_BINARY_DIR}/icon_data.cc")
add_custom_command(
  OUTPUT "${_icon_out}"
  COMMAND "${CMAKE_COMMAND}" "-DSVG=${_icon_svg}" "-DPNG_DIR=${_icon_dir}"
          "-DOUT=${_icon_out}" -P "${PROJECT_SOURCE_DIR}/cmake/embed_icon.cmake"
  DEPENDS ${_icon_pngs} "${_icon_svg}" "${PROJECT_SOURCE_DIR}/cmake/embed_icon.cmake"
  COMMENT "Embedding the icon"
  VERBATIM)
target_sources(velkor_app PRIVATE "${_icon_out}")
