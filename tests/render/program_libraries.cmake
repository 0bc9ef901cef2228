# Checks the shared libraries a program loads (readelf's NEEDED entries): a program that takes
# the C++ runtime in statically must load no shared C++ library (LodePNG, the runtime itself),
# or the process would hold two copies of the runtime. Run as
#   cmake -DREADELF=... -DPROGRAM=... -DSTATIC_RUNTIME=ON|OFF -P program_libraries.cmake
execute_process(COMMAND ${READELF} -d ${PROGRAM} OUTPUT_VARIABLE dynamic RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "${READELF} -d ${PROGRAM} failed")
endif()
string(REGEX MATCHALL "Shared library: \\[[^]]*\\]" needed "${dynamic}")
message(STATUS "${PROGRAM}: ${needed}")
if(STATIC_RUNTIME)
  if(needed MATCHES "libstdc\\+\\+|libgcc_s|lodepng")
    message(FATAL_ERROR "links the C++ runtime statically but loads a shared C++ library")
  endif()
elseif(NOT needed MATCHES "libstdc\\+\\+")
  message(FATAL_ERROR "loads LodePNG but not the shared C++ runtime it needs")
endif()
