# Fails when a source file includes a header its layer may not see. Run as
#   cmake -DROOT=<source tree> -P scripts/check-layering.cmake
# The build runs it on every build (target layering_check); a test runs it on a tree with a
# forbidden include to show that it fails.
#
# The rules, lowest layer first:
#  - platform/ stands in for outside libraries: it includes only platform/ headers;
#  - in the DCH server, the transport and the registry never include the server above them, nor
#    each other;
#  - the DCH server never includes the agent core nor the sampling structures (agent/tables): it
#    reaches them only through its seam (agent/dch/server/dch_agent_services.h), which they
#    implement;
#  - a header private to its folder (the transport's socket loop and reply queues) is included
#    only there;
#  - test-support headers (any testsupport/ folder) are included only by tests (*_test.cpp),
#    fuzz targets, benchmarks and other test-support headers.
if(NOT ROOT)
  message(FATAL_ERROR "check-layering: ROOT is not set")
endif()

set(program_folders "agent|framework|sender|adapter|cli|websvc|patch|instcfg|broker|history|masterwrap")
# Each rule: <files, as a regular expression on the path below ROOT>;<forbidden include>
set(rules
  "^platform/;^(${program_folders})/"
  "^agent/dch/transport/;^agent/dch/(server|registry)/"
  "^agent/dch/registry/;^agent/dch/(server|transport)/"
  "^agent/dch/;^agent/(core|tables)/"
)
# Headers private to their folder: <header>;<the folder whose files alone may include it>
set(private_headers
  "agent/dch/transport/ipc_socket_loop.h;agent/dch/transport/"
  "agent/dch/transport/ipc_reply_queues.h;agent/dch/transport/"
)

file(GLOB_RECURSE sources RELATIVE ${ROOT}
     ${ROOT}/*.h ${ROOT}/*.hpp ${ROOT}/*.cpp ${ROOT}/*.cc ${ROOT}/*.c)
list(FILTER sources EXCLUDE REGEX "^(build|\\.git|tests/layering)/")

set(violations "")
foreach(source ${sources})
  file(STRINGS ${ROOT}/${source} includes REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
  foreach(line ${includes})
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]*)\".*" "\\1" header "${line}")
    set(index 0)
    list(LENGTH rules count)
    while(index LESS count)
      list(GET rules ${index} files)
      math(EXPR next "${index} + 1")
      list(GET rules ${next} forbidden)
      if(source MATCHES "${files}" AND header MATCHES "${forbidden}")
        string(APPEND violations "\n  ${source} includes \"${header}\"")
      endif()
      math(EXPR index "${index} + 2")
    endwhile()
    set(index 0)
    list(LENGTH private_headers count)
    while(index LESS count)
      list(GET private_headers ${index} private_header)
      math(EXPR next "${index} + 1")
      list(GET private_headers ${next} owner)
      string(LENGTH "${owner}" owner_length)
      string(SUBSTRING "${source}" 0 ${owner_length} source_folder)
      if(header STREQUAL private_header AND NOT source_folder STREQUAL owner)
        string(APPEND violations "\n  ${source} includes \"${header}\", private to ${owner}")
      endif()
      math(EXPR index "${index} + 2")
    endwhile()
    if(header MATCHES "(^|/)testsupport/" AND NOT source MATCHES "(_test\\.cpp$|(^|/)testsupport/|^fuzz/|^bench/)")
      string(APPEND violations "\n  ${source} includes the test-support header \"${header}\"")
    endif()
  endforeach()
endforeach()

if(violations)
  message(FATAL_ERROR "check-layering: includes against the layering:${violations}")
endif()
