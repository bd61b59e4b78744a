# The fault interposer: a preloadable library that makes chosen C library
# calls of the mulvex binary fail (tests/faults/interposer/interpose.c).
# It is plain C without the sanitizers: it is loaded in front of them, and
# under a sanitizer its allocation part is left out, since the sanitizer
# brings an allocator of its own.
add_library(mulvex_faults MODULE ${CMAKE_CURRENT_SOURCE_DIR}/tests/faults/interposer/interpose.c)
target_link_libraries(mulvex_faults PRIVATE dl)
target_compile_options(mulvex_faults PRIVATE -Wall -Wextra)
foreach(_property COMPILE_OPTIONS LINK_OPTIONS)
  get_target_property(_options mulvex_faults ${_property})
  if(_options)
    list(FILTER _options EXCLUDE REGEX "sanitize|omit-frame-pointer")
    set_target_properties(mulvex_faults PROPERTIES ${_property} "${_options}")
  endif()
endforeach()
if(MULVEX_SANITIZE)
  target_compile_definitions(mulvex_faults PRIVATE MULVEX_FAULTS_NO_ALLOC)
endif()

if(TARGET test_faults)
  target_compile_definitions(test_faults PRIVATE MULVEX_FAULTS_LIB="$<TARGET_FILE:mulvex_faults>")
  add_dependencies(test_faults mulvex_faults)
endif()

# The end-to-end tests use it to plant an entry in the middle of a run.
if(TARGET test_e2e)
  target_compile_definitions(test_e2e PRIVATE MULVEX_FAULTS_LIB="$<TARGET_FILE:mulvex_faults>")
  add_dependencies(test_e2e mulvex_faults)
endif()
