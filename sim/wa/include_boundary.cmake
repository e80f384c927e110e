# Fails when a file of the stand-in includes more of corvane than it may share with the client:
# the service constants, the protobuf schemas and the Signal binding. The tests that pit the
# client against the stand-in are the only exceptions.
#   cmake -DSIM_DIR=<source>/sim -P include_boundary.cmake
cmake_minimum_required(VERSION 3.25)
set(crossTests
  wa/socket_integration_test.cc wa/stanza_cross_test.cc wa/stanza_integration_test.cc
  wa/stanza_test_convert.h)
file(GLOB_RECURSE sources RELATIVE ${SIM_DIR} ${SIM_DIR}/*.h ${SIM_DIR}/*.cc)
set(offences "")
foreach(source IN LISTS sources)
  if(source IN_LIST crossTests)
    continue()
  endif()
  file(STRINGS ${SIM_DIR}/${source} includes REGEX "^[ \t]*#[ \t]*include[ \t]*[<\"]corvane/")
  foreach(line IN LISTS includes)
    if(NOT line MATCHES "[<\"]corvane/(service\\.h|proto/[^/]+\\.pb\\.h|signal/[^/]+\\.h)[>\"]")
      string(APPEND offences "\n  sim/${source}: ${line}")
    endif()
  endforeach()
endforeach()
if(offences)
  message(FATAL_ERROR "the stand-in includes the client's code:${offences}")
endif()
