# The desktop modules (app/platform/linux/desktop_module.h): the dialogs module (GTK 3, X11,
# Cairo, Pango) and the window module (GTK 3, WebKitGTK), built as shared libraries with the
# project's flags (sanitizers included) and embedded into velkor_app, which loads them from
# memory when it shows something. The executable itself links none of these libraries.
# Without them the program only runs headless. Included from app/CMakeLists.txt.

set(_modules_out "${CMAKE_CURRENT_BINARY_DIR}/desktop_modules_data.cc")
if(GTK3_FOUND AND WEBKIT_FOUND AND SPLASH_FOUND)
  set(_linux "${CMAKE_CURRENT_SOURCE_DIR}/platform/linux")
  add_library(velkor_dialogs MODULE
    ${_linux}/dialogs_module.cc ${_linux}/splash_screen.cc ${_linux}/ui_scale.cc
    ${_linux}/icon.cc ${_linux}/module_host.cc)
  target_link_libraries(velkor_dialogs PRIVATE PkgConfig::GTK3 PkgConfig::SPLASH fmt::fmt)
  add_library(velkor_window MODULE
    ${_linux}/window_module.cc ${_linux}/icon.cc ${_linux}/module_host.cc)
  target_link_libraries(velkor_window PRIVATE PkgConfig::GTK3 PkgConfig::WEBKIT fmt::fmt)
  foreach(_module velkor_dialogs velkor_window)
    target_link_libraries(${_module} PRIVATE velkor_options Threads::Threads)
    # Only the entry is exported, and every symbol the module uses must come from its own
    # libraries: nothing binds to the executable.
    set_target_properties(${_module} PROPERTIES PREFIX "" CXX_VISIBILITY_PRESET hidden
      VISIBILITY_INLINES_HIDDEN ON)
    target_link_options(${_module} PRIVATE -Wl,-z,defs -Wl,--as-needed)
  endforeach()
  set(_modules_args "-DDIALOGS=$<TARGET_FILE:velkor_dialogs>"
    "-DWINDOW=$<TARGET_FILE:velkor_window>")
  set(_modules_depends velkor_dialogs velkor_window
    "$<TARGET_FILE:velkor_dialogs>" "$<TARGET_FILE:velkor_window>")
else()
  set(_modules_args "")
  set(_modules_depends "")
endif()
add_custom_command(
  OUTPUT "${_modules_out}"
  COMMAND "${CMAKE_COMMAND}" ${_modules_args} "-DOUT=${_modules_out}"
          -P "${PROJECT_SOURCE_DIR}/cmake/embed_modules.cmake"
  DEPENDS ${_modules_depends} "${PROJECT_SOURCE_DIR}/cmake/embed_modules.cmake"
  COMMENT "Embedding the desktop modules"
  VERBATIM)
target_sources(velkor_app PRIVATE "${_modules_out}")
