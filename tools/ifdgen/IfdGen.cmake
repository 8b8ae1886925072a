# cvfax_ifd_units(<target> IFDS <file.ifd>... [INCLUDE <dir>...] [LIBS <lib>...]
#                 [ALL <name> [REGISTER <library>...]] [NO_INVOKERS] [BATCH [UNBATCHED <library>...]]
#                 [SPLIT <library>...])
#
# Generates <Library>_Intf.h/.cpp for each given .ifd into <build>/generated/<target>/interfaces/
# and builds them into the static library <target>. Libraries named by 'uses' are found beside
# the given files or in the INCLUDE folders (their units come from the library that generates
# them, passed in LIBS). With ALL, <name>.h/.cpp hold Register<name>() and Unregister<name>(),
# which register the units named by REGISTER in that order (units of LIBS included), or else every
# given unit in the given order. The generator rewrites a file only when its content changes, so an
# edit of one .ifd recompiles only its unit.
#
# Cost measures for units that a client only registers and calls: NO_INVOKERS leaves out the
# server-side invokers of the services; BATCH compiles the units as one translation unit, except
# the large ones named by UNBATCHED, which keep their own. SPLIT writes a very large unit as two
# sources, its data side and its call side, which compile in parallel.
function(cvfax_ifd_units target)
  cmake_parse_arguments(ARG "NO_INVOKERS;BATCH" "ALL" "IFDS;INCLUDE;LIBS;REGISTER;UNBATCHED;SPLIT"
                        ${ARGN})
  # Units are written to <out>/interfaces/ so that they are included as "interfaces/<unit>.h",
  # like every other header of the project.
  set(incroot ${CMAKE_BINARY_DIR}/generated/${target})
  set(out ${incroot}/interfaces)
  set(gen ${PROJECT_SOURCE_DIR}/tools/ifdgen)
  set(headers)
  set(sources)
  set(unbatched)
  set(gen_args)
  foreach(f ${ARG_IFDS})
    get_filename_component(lib ${f} NAME_WE)
    list(APPEND headers ${out}/${lib}_Intf.h)
    list(APPEND sources ${out}/${lib}_Intf.cpp)
    if(lib IN_LIST ARG_UNBATCHED)
      list(APPEND unbatched ${out}/${lib}_Intf.cpp)
    endif()
    if(lib IN_LIST ARG_SPLIT)
      list(APPEND sources ${out}/${lib}_Intf_Services.cpp)
      list(APPEND gen_args --split ${lib})
      if(lib IN_LIST ARG_UNBATCHED)
        list(APPEND unbatched ${out}/${lib}_Intf_Services.cpp)
      endif()
    endif()
  endforeach()
  if(ARG_ALL)
    list(APPEND headers ${out}/${ARG_ALL}.h)
    list(APPEND sources ${out}/${ARG_ALL}.cpp)
    list(APPEND gen_args --all ${ARG_ALL})
    foreach(lib ${ARG_REGISTER})
      list(APPEND gen_args --register ${lib})
    endforeach()
  endif()
  if(ARG_NO_INVOKERS)
    list(APPEND gen_args --no-invokers)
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
    COMMAND ${Python3_EXECUTABLE} ${gen}/ifdgen.py --out ${out} ${gen_args} ${include_args}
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
  if(ARG_BATCH)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 0)
    if(unbatched)
      set_source_files_properties(${unbatched} TARGET_DIRECTORY ${target}
                                  PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
    endif()
  endif()
endfunction()
