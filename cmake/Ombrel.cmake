# Helpers shared by the project's CMake files.

# Warnings are shown on project code, and are errors where the project's own scripts ask for it
# (OMBREL_WERROR, which scripts/build.sh and CI turn on): a user's or a packager's build with another
# compiler or optimisation level is never stopped by a warning that only that compiler gives.
option(OMBREL_WERROR "Treat warnings as errors on project code" OFF)
function(ombrel_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wno-missing-field-initializers)
  if(OMBREL_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    # GCC 12 warns falsely about std::string's copies when it inlines them at -O3 (GCC bug 105329).
    target_compile_options(${target} PRIVATE -Wno-restrict)
  endif()
endfunction()

# ombrel_layer(NAME DIRS dir... DEPS target... [EXCLUDE file...]): a library ombrel_NAME from the
# *.cpp files of the folders (less the EXCLUDE ones, paths from the source folder); an interface
# library while a folder has no sources yet. A layer is built only for the programs that link it (a
# fuzz build compiles only what its targets use).
add_library(ombrel_all INTERFACE)
function(ombrel_layer name)
  cmake_parse_arguments(L "" "" "DIRS;DEPS;EXCLUDE" ${ARGN})
  set(sources "")
  foreach(dir IN LISTS L_DIRS)
    file(GLOB found CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${dir}/*.cpp)
    list(APPEND sources ${found})
  endforeach()
  foreach(file IN LISTS L_EXCLUDE)
    list(REMOVE_ITEM sources ${CMAKE_SOURCE_DIR}/${file})
  endforeach()
  if(sources)
    add_library(ombrel_${name} STATIC EXCLUDE_FROM_ALL ${sources})
    target_include_directories(ombrel_${name} PUBLIC ${CMAKE_SOURCE_DIR})
    target_link_libraries(ombrel_${name} PUBLIC ${L_DEPS})
    ombrel_warnings(ombrel_${name})
  else()
    add_library(ombrel_${name} INTERFACE)
    target_include_directories(ombrel_${name} INTERFACE ${CMAKE_SOURCE_DIR})
    target_link_libraries(ombrel_${name} INTERFACE ${L_DEPS})
  endif()
  if(NOT name STREQUAL "platform_fake")
    target_link_libraries(ombrel_all INTERFACE ombrel_${name})
  endif()
endfunction()

# ombrel_resources(TARGET DIR): every file below DIR becomes an embedded resource, found at run time
# by its path relative to DIR (see platform/Resources.h).
function(ombrel_resources target dir)
  file(GLOB_RECURSE files CONFIGURE_DEPENDS RELATIVE ${dir} ${dir}/*)
  list(FILTER files EXCLUDE REGEX "(^|/)\\.")
  set(out ${CMAKE_BINARY_DIR}/generated/EmbeddedResources.cpp)
  set(inputs "")
  foreach(f IN LISTS files)
    list(APPEND inputs ${dir}/${f})
  endforeach()
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DDIR=${dir} -DOUT=${out} -P ${CMAKE_SOURCE_DIR}/cmake/EmbedResources.cmake
    DEPENDS ${inputs} ${CMAKE_SOURCE_DIR}/cmake/EmbedResources.cmake
    COMMENT "Embedding resources")
  add_library(${target} STATIC ${out})
  target_include_directories(${target} PUBLIC ${CMAKE_SOURCE_DIR})
endfunction()
