# cvfax_ifd_units(<target> IFDS <file.ifd>... [INCLUDE <dir>...] [ALL <name>] [LIBS <lib>...])
#
# Generates <Library>_Intf.h/.cpp for each given .ifd into <build>/generated/<target>/ and builds
# them into the static library <target>. Libraries named by 'uses' are found beside the given
# files or in the INCLUDE folders (their units come from the library that generates them, passed
# in LIBS). With ALL, <name>.h/.cpp register every given unit in the given order. The generator
# rewrites a file only when its content changes, so an edit of one .ifd recompiles only its unit.
function(cvfax_ifd_units target)
  cmake_parse_arguments(ARG "" "ALL" "IFDS;INCLUDE;LIBS" ${ARGN})
  # Units are written to <out>/interfaces/ so that they are included as "interfaces/<unit>.h",
  # like every other header of the project.
  set(incroot ${CMAKE_BINARY_DIR}/generated/${target})
  set(out ${incroot}/interfaces)
  set(gen ${PROJECT_SOURCE_DIR}/tools/ifdgen)
  set(headers)
  set(sources)
  foreach(f ${ARG_IFDS})
    get_filename_component(lib ${f} NAME_WE)
    list(APPEND headers ${out}/${lib}_Intf.h)
    list(APPEND sources ${out}/${lib}_Intf.cpp)
  endforeach()
  set(all_args)
  if(ARG_ALL)
    list(APPEND headers ${out}/${ARG_ALL}.h)
    list(APPEND sources ${out}/${ARG_ALL}.cpp)
    set(all_args --all ${ARG_ALL})
  endif()
  set(include_args)
  set(used_ifds)
  foreach(d ${ARG_INCLUDE})
    list(APPEND include_args -I ${d})
    file(GLOB _ifds CONFIGURE_DEPENDS ${d}/*.ifd)
    list(APPEND used_ifds ${_ifds})
  endforeach()
  file(GLOB gen_sources CONFIGURE_DEPENDS ${gen}/*.py)
  add_custom_command(
    OUTPUT ${out}/${target}.stamp
    BYPRODUCTS ${headers} ${sources}
    COMMAND ${Python3_EXECUTABLE} ${gen}/ifdgen.py --out ${out} ${all_args} ${include_args}
            ${ARG_IFDS}
    COMMAND ${CMAKE_COMMAND} -E touch ${out}/${target}.stamp
    DEPENDS ${ARG_IFDS} ${used_ifds} ${gen_sources}
    COMMENT "Generating the interface units of ${target}"
    VERBATIM)
  add_custom_target(${target}_generate DEPENDS ${out}/${target}.stamp)
  add_library(${target} STATIC ${sources})
  add_dependencies(${target} ${target}_generate)
  target_include_directories(${target} PUBLIC ${incroot})
  target_link_libraries(${target} PUBLIC cvfax_remoting ${ARG_LIBS} PRIVATE cvfax_warnings)
endfunction()
