# The program's icon: the drawing app/assets/velkor-whatsapp.svg, rendered at build time into a
# PNG for each size the desktop asks for (app/icons/ in the build folder, where scripts/package
# takes them too), and embedded with the drawing into velkor_app (app/platform/icon.h).
# Included from app/CMakeLists.txt after velkor_app is declared.

if(CMAKE_CROSSCOMPILING)
  # The tool runs on the build machine: built by the host's compiler against the host's
  # libraries (the toolchain points pkg-config at the target's prefix, so it is asked afresh).
  find_program(HOST_CXX NAMES c++ g++ REQUIRED)
  execute_process(
    COMMAND env -u PKG_CONFIG_LIBDIR -u PKG_CONFIG_PATH -u PKG_CONFIG_SYSROOT_DIR
            pkg-config --cflags --libs librsvg-2.0 cairo
    OUTPUT_VARIABLE _rsvg_flags RESULT_VARIABLE _rsvg_rc OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT _rsvg_rc EQUAL 0)
    message(FATAL_ERROR "the icon needs the build machine's librsvg-2.0 and cairo")
  endif()
  separate_arguments(_rsvg_flags UNIX_COMMAND "${_rsvg_flags}")
  set(_render_icon "${CMAKE_CURRENT_BINARY_DIR}/render_icon-host")
  add_custom_command(
    OUTPUT "${_render_icon}"
    COMMAND "${HOST_CXX}" -O1 -o "${_render_icon}" "${PROJECT_SOURCE_DIR}/cmake/render_icon.cc"
            ${_rsvg_flags}
    DEPENDS "${PROJECT_SOURCE_DIR}/cmake/render_icon.cc"
    COMMENT "Building the icon renderer for the build machine"
    VERBATIM)
else()
  pkg_check_modules(RSVG REQUIRED IMPORTED_TARGET librsvg-2.0 cairo)
  # A build tool, not part of the program.
  add_executable(render_icon "${PROJECT_SOURCE_DIR}/cmake/render_icon.cc")
  target_link_libraries(render_icon PRIVATE PkgConfig::RSVG)
  set(_render_icon render_icon)
endif()

set(_icon_svg "${PROJECT_SOURCE_DIR}/app/assets/velkor-whatsapp.svg")
set(_icon_dir "${CMAKE_CURRENT_BINARY_DIR}/icons")
set(_icon_pngs "")
# Keep in step with kIconSizes in app/platform/icon.h.
foreach(_size 16 32 48 64 128 256)
  set(_png "${_icon_dir}/velkor-whatsapp-${_size}.png")
  add_custom_command(
    OUTPUT "${_png}"
    COMMAND "${CMAKE_COMMAND}" -E make_directory "${_icon_dir}"
    COMMAND "${_render_icon}" "${_icon_svg}" ${_size} "${_png}"
    DEPENDS ${_render_icon} "${_icon_svg}"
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
