# orbel_proto_library(NAME PROTO [GRPC]): generates C++ (and gRPC stubs when GRPC is given)
# from one .proto file into the build tree and wraps them in static libraries: NAME_messages
# (the messages) and NAME (the messages and the stubs).
function(orbel_proto_library name proto)
  cmake_parse_arguments(ARG "GRPC" "" "" ${ARGN})
  get_filename_component(proto_abs ${proto} ABSOLUTE)
  get_filename_component(proto_dir ${proto_abs} DIRECTORY)
  get_filename_component(proto_we ${proto_abs} NAME_WE)
  set(out ${CMAKE_CURRENT_BINARY_DIR})
  set(srcs ${out}/${proto_we}.pb.cc ${out}/${proto_we}.pb.h)
  set(args --cpp_out=${out})
  if(ARG_GRPC)
    list(APPEND srcs ${out}/${proto_we}.grpc.pb.cc ${out}/${proto_we}.grpc.pb.h)
    list(APPEND args --grpc_out=${out} --plugin=protoc-gen-grpc=${GRPC_CPP_PLUGIN})
  endif()
  add_custom_command(
    OUTPUT ${srcs}
    COMMAND ${PROTOC_EXE} ${args} -I ${proto_dir} ${proto_abs}
    DEPENDS ${proto_abs}
    COMMENT "protoc ${proto}")
  # The messages alone link only protobuf, for a program that speaks gRPC without gRPC++;
  # NAME holds the stubs as well and links gRPC++.
  add_library(${name}_messages STATIC ${out}/${proto_we}.pb.cc ${out}/${proto_we}.pb.h)
  target_include_directories(${name}_messages PUBLIC ${out})
  target_link_libraries(${name}_messages PUBLIC PkgConfig::PROTOBUF)
  # Generated code is not ours to keep warning-free.
  target_compile_options(${name}_messages PRIVATE -w)
  if(ARG_GRPC)
    add_library(${name} STATIC ${out}/${proto_we}.grpc.pb.cc ${out}/${proto_we}.grpc.pb.h)
    target_compile_options(${name} PRIVATE -w)
    set(visibility PUBLIC)
  else()
    add_library(${name} INTERFACE)
    set(visibility INTERFACE)
  endif()
  target_link_libraries(${name} ${visibility} ${name}_messages PkgConfig::GRPCPP)
endfunction()
