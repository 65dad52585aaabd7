# Libraries that only some of the program's roads need (decoding, the update check) cost every start
# their loading: FFmpeg and curl alone bring some ninety shared libraries with them. A program that
# sets the target property KESTRUNE_ON_DEMAND links, in their place, a stand-in for each function
# they export: the first call of one loads its library (dlopen) and every call after goes on to the
# function through one indirect jump. Only for x86-64, whose calling convention the stand-ins keep; elsewhere, and with
# KESTRUNE_LIBRARIES_ON_DEMAND off, every program links the libraries themselves.
#
#   kestrune_link_on_demand(<target> <imported library target>)
#       links <target> with the library, or with the stand-ins where the consuming program asks.

option(KESTRUNE_LIBRARIES_ON_DEMAND "Load FFmpeg and curl at their first use" ON)

set(KESTRUNE_ON_DEMAND_READY OFF)
if(KESTRUNE_LIBRARIES_ON_DEMAND AND CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$"
   AND CMAKE_NM AND CMAKE_OBJDUMP)
  pkg_check_modules(ON_DEMAND_LIBS REQUIRED libavformat libavcodec libavutil libcurl libcrypto)
  set(generated ${CMAKE_BINARY_DIR}/on_demand/on_demand_stubs.cpp)
  add_custom_command(
    OUTPUT ${generated}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/on_demand
    COMMAND sh ${PROJECT_SOURCE_DIR}/cmake/on_demand_stubs.sh ${generated} ${CMAKE_NM} ${CMAKE_OBJDUMP}
            ${ON_DEMAND_LIBS_LINK_LIBRARIES}
    DEPENDS ${PROJECT_SOURCE_DIR}/cmake/on_demand_stubs.sh ${ON_DEMAND_LIBS_LINK_LIBRARIES}
    COMMENT "Stand-ins for the libraries loaded on demand"
    VERBATIM)
  add_library(kestrune_on_demand STATIC ${generated} ${PROJECT_SOURCE_DIR}/src/platform/start/libraries_on_demand.cpp)
  target_link_libraries(kestrune_on_demand PRIVATE ${CMAKE_DL_LIBS})
  set(KESTRUNE_ON_DEMAND_READY ON)
endif()

function(kestrune_link_on_demand target library)
  if(KESTRUNE_ON_DEMAND_READY)
    target_link_libraries(${target} PRIVATE
                          "$<IF:$<BOOL:$<TARGET_PROPERTY:KESTRUNE_ON_DEMAND>>,kestrune_on_demand,${library}>")
  else()
    target_link_libraries(${target} PRIVATE ${library})
  endif()
endfunction()
