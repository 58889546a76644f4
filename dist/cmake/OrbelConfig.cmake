# The CMake package for building C++ orbels:
#
#   find_package(Orbel REQUIRED)
#   orbel_add_executable(greeter-orbel PROTOS ../protos/Greeter.proto SOURCES greeter.cc)
#
# orbel_add_executable(NAME PROTOS file.proto... SOURCES file.cc... [IMPORT_DIRS dir...]
#                      [DYNAMIC])
#   <orbel/serve.h> is on the include path: orbel::Serve({&service}) serves on
#   127.0.0.1:$QUOR_ORBEL_PORT and refuses, with UNAUTHENTICATED, every call that lacks the
#   launch's x-orbel-token (QUOR_ORBEL_TOKEN), so that only the daemon's calls reach it.
#
#   Generates the C++ messages and gRPC service code of the listed protos and of every proto
#   they import (found in IMPORT_DIRS; by default the folders of the listed protos, as
#   orbelgen reads them), and links them with SOURCES into the executable NAME.
#
#   An orbel is one file that the daemon copies to a visitor's machine and runs there, so by
#   default it is linked statically: the C and C++ runtimes, gRPC and everything it uses
#   (abseil, c-ares, re2, upb, OpenSSL, zlib) and protobuf, as
#   "pkg-config --static --libs grpc++ protobuf" lists them. Only the Linux kernel's system
#   calls remain to be had from the machine. DYNAMIC links the shared libraries instead
#   (a smaller file, for machines known to have gRPC's libraries). Where the static
#   libraries are missing, the orbel is linked dynamically with a warning.
#
# Needs protoc, grpc_cpp_plugin and pkg-config with gRPC's and protobuf's development files
# (Debian: protobuf-compiler, protobuf-compiler-grpc, pkg-config, libgrpc++-dev,
# libprotobuf-dev).
include_guard(GLOBAL)

# orbel/serve.h, the serving helper every orbel may include: the package's own folder.
set(_ORBEL_INCLUDE_DIR ${CMAKE_CURRENT_LIST_DIR}/include)

include(CMakeFindDependencyMacro)
find_dependency(PkgConfig)

set(_orbel_missing "")
find_program(ORBEL_PROTOC protoc)
find_program(ORBEL_GRPC_CPP_PLUGIN grpc_cpp_plugin)
if(NOT ORBEL_PROTOC)
  list(APPEND _orbel_missing "protoc (Debian package protobuf-compiler)")
endif()
if(NOT ORBEL_GRPC_CPP_PLUGIN)
  list(APPEND _orbel_missing "grpc_cpp_plugin (Debian package protobuf-compiler-grpc)")
endif()
pkg_check_modules(_ORBEL_GRPC QUIET IMPORTED_TARGET GLOBAL grpc++ protobuf)
if(NOT _ORBEL_GRPC_FOUND)
  list(APPEND _orbel_missing "pkg-config modules grpc++ and protobuf (Debian packages libgrpc++-dev, libprotobuf-dev)")
endif()
if(_orbel_missing)
  list(JOIN _orbel_missing ", " _orbel_missing)
  set(Orbel_FOUND FALSE)
  set(Orbel_NOT_FOUND_MESSAGE "building orbels needs ${_orbel_missing}")
  return()
endif()

# Static linking works when every library of the static link line exists as an archive.
set(ORBEL_CAN_LINK_STATIC TRUE)
foreach(_orbel_lib IN LISTS _ORBEL_GRPC_STATIC_LIBRARIES)
  if(_orbel_lib MATCHES "^(dl|rt|m|pthread|c|atomic)$")
    continue()  # the C library's and the compiler's own, there with libc6-dev and g++
  endif()
  find_library(_orbel_archive_${_orbel_lib} NAMES lib${_orbel_lib}.a
               HINTS ${_ORBEL_GRPC_STATIC_LIBRARY_DIRS})
  if(NOT _orbel_archive_${_orbel_lib})
    set(ORBEL_CAN_LINK_STATIC FALSE)
    set(_orbel_static_missing lib${_orbel_lib}.a)
    break()
  endif()
endforeach()

# The proto files that `protos` import, with themselves, as absolute paths under one of
# `import_dirs`; protos of the system's include folder (google/protobuf/...) are left out,
# their code is in libprotobuf.
function(_orbel_proto_closure out_var import_dirs protos)
  set(scratch ${CMAKE_CURRENT_BINARY_DIR}/${CMAKE_FILES_DIRECTORY}/orbel)
  file(MAKE_DIRECTORY ${scratch})
  set(include_args "")
  foreach(dir IN LISTS import_dirs)
    list(APPEND include_args -I${dir})
  endforeach()
  execute_process(
    COMMAND ${ORBEL_PROTOC} ${include_args} --descriptor_set_out=${scratch}/protos.pb
            --dependency_out=${scratch}/protos.d ${protos}
    RESULT_VARIABLE result
    ERROR_VARIABLE errors)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "orbel_add_executable: protoc cannot read the protos:\n${errors}")
  endif()
  file(READ ${scratch}/protos.d deps)
  string(REGEX REPLACE "^[^\n]*: " "" deps "${deps}")
  string(REGEX REPLACE "\\\\\n *" ";" deps "${deps}")
  set(closure "")
  foreach(file IN LISTS deps)
    string(STRIP "${file}" file)
    string(REPLACE "\\ " " " file "${file}")
    foreach(dir IN LISTS import_dirs)
      string(FIND "${file}" "${dir}/" at)
      if(at EQUAL 0)
        list(APPEND closure ${file})
        break()
      endif()
    endforeach()
  endforeach()
  list(REMOVE_DUPLICATES closure)
  set(${out_var} ${closure} PARENT_SCOPE)
endfunction()

function(orbel_add_executable name)
  cmake_parse_arguments(ARG "DYNAMIC" "" "PROTOS;SOURCES;IMPORT_DIRS" ${ARGN})
  if(NOT ARG_PROTOS OR NOT ARG_SOURCES)
    message(FATAL_ERROR "orbel_add_executable(${name}): give PROTOS and SOURCES")
  endif()
  set(protos "")
  set(default_dirs "")
  foreach(proto IN LISTS ARG_PROTOS)
    get_filename_component(proto ${proto} ABSOLUTE)
    get_filename_component(dir ${proto} DIRECTORY)
    list(APPEND protos ${proto})
    list(APPEND default_dirs ${dir})
  endforeach()
  set(import_dirs "")
  if(ARG_IMPORT_DIRS)
    foreach(dir IN LISTS ARG_IMPORT_DIRS)
      get_filename_component(dir ${dir} ABSOLUTE)
      list(APPEND import_dirs ${dir})
    endforeach()
  else()
    set(import_dirs ${default_dirs})
  endif()
  list(REMOVE_DUPLICATES import_dirs)

  _orbel_proto_closure(closure "${import_dirs}" "${protos}")
  # A changed import list shows only when protoc reads the files again.
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${closure})

  # Each proto's code goes where its import path says, under one folder per orbel.
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${name}.protos)
  set(generated "")
  foreach(proto IN LISTS closure)
    foreach(dir IN LISTS import_dirs)
      string(FIND "${proto}" "${dir}/" at)
      if(at EQUAL 0)
        file(RELATIVE_PATH relative ${dir} ${proto})
        break()
      endif()
    endforeach()
    string(REGEX REPLACE "\\.proto$" "" stem ${relative})
    foreach(suffix .pb.cc .pb.h .grpc.pb.cc .grpc.pb.h)
      list(APPEND generated ${out}/${stem}${suffix})
    endforeach()
  endforeach()
  set(include_args "")
  foreach(dir IN LISTS import_dirs)
    list(APPEND include_args -I${dir})
  endforeach()
  add_custom_command(
    OUTPUT ${generated}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${out}
    COMMAND ${ORBEL_PROTOC} ${include_args} --cpp_out=${out} --grpc_out=${out}
            --plugin=protoc-gen-grpc=${ORBEL_GRPC_CPP_PLUGIN} ${closure}
    DEPENDS ${closure}
    COMMENT "protoc: C++ and gRPC code for ${name}"
    VERBATIM)

  add_executable(${name} ${ARG_SOURCES} ${generated})
  target_include_directories(${name} PRIVATE ${out} ${_ORBEL_INCLUDE_DIR} ${_ORBEL_GRPC_INCLUDE_DIRS})
  target_compile_options(${name} PRIVATE ${_ORBEL_GRPC_CFLAGS_OTHER})
  set_target_properties(${name} PROPERTIES CXX_STANDARD_REQUIRED ON)
  if(NOT DEFINED CMAKE_CXX_STANDARD)
    set_target_properties(${name} PROPERTIES CXX_STANDARD 17)  # what gRPC's headers need
  endif()
  # A release build leaves out the symbol tables: the file is downloaded by every visitor.
  target_link_options(${name} PRIVATE $<$<CONFIG:Release,MinSizeRel>:-s>)
  find_package(Threads REQUIRED)
  if(ARG_DYNAMIC OR NOT ORBEL_CAN_LINK_STATIC)
    if(NOT ARG_DYNAMIC)
      message(WARNING "orbel_add_executable(${name}): ${_orbel_static_missing} is missing, so "
                      "the orbel is linked with shared libraries that a visitor's machine may lack")
    endif()
    target_link_libraries(${name} PRIVATE PkgConfig::_ORBEL_GRPC Threads::Threads)
  else()
    # The archives in pkg-config's order; a group, since a few of abseil's refer back.
    target_link_options(${name} PRIVATE -static)
    target_link_libraries(${name} PRIVATE -Wl,--start-group ${_ORBEL_GRPC_STATIC_LDFLAGS}
                                          -Wl,--end-group Threads::Threads)
  endif()
endfunction()
