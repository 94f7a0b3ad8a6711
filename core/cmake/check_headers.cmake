# vantrel_check_headers(<check> <target> <root> <headers...>): an object
# library that compiles each header (a path under <root>) alone, as a source
# of <target> is compiled but without its precompiled headers or batches, so
# that a header which leans on what its batch-mates included fails here
# rather than only in a build with VANTREL_UNITY_BUILD=OFF. Built only when
# asked (the target vantrel_check_headers, `make check-headers`); each
# header is compiled again only when it, or a header it includes, changed.
function(vantrel_check_headers check target root)
  set(sources "")
  foreach(header IN LISTS ARGN)
    set(source "${CMAKE_CURRENT_BINARY_DIR}/${check}/${header}.cpp")
    # Twice: the second inclusion must add nothing (#pragma once).
    file(CONFIGURE OUTPUT "${source}" CONTENT "#include \"${root}/${header}\"\n#include \"${root}/${header}\"\n" @ONLY)
    list(APPEND sources "${source}")
  endforeach()
  add_library(${check} OBJECT EXCLUDE_FROM_ALL ${sources})
  target_link_libraries(${check} PRIVATE $<TARGET_PROPERTY:${target},LINK_LIBRARIES>)
  target_include_directories(${check} PRIVATE $<TARGET_PROPERTY:${target},INCLUDE_DIRECTORIES>)
  target_compile_definitions(${check} PRIVATE $<TARGET_PROPERTY:${target},COMPILE_DEFINITIONS>)
  target_compile_options(${check} PRIVATE $<TARGET_PROPERTY:${target},COMPILE_OPTIONS>)
  foreach(property IN ITEMS CXX_VISIBILITY_PRESET VISIBILITY_INLINES_HIDDEN)
    get_target_property(value ${target} ${property})
    if(value)
      set_target_properties(${check} PROPERTIES ${property} "${value}")
    endif()
  endforeach()
  add_dependencies(${check} vantrel_codegen)
  if(NOT TARGET vantrel_check_headers)
    add_custom_target(vantrel_check_headers)
  endif()
  add_dependencies(vantrel_check_headers ${check})
endfunction()
