# Generated code: protoc for src/pb/*.proto, flatc for src/fb/*.fbs.
# Generated headers land in ${VALLOW_GENERATED_DIR}/pb and .../fb, so they are
# included as "pb/vallowpb4.pb.h" and "fb/<name>_generated.h".
set(VALLOW_GENERATED_DIR ${PROJECT_BINARY_DIR}/generated)
set(VALLOW_PB_SOURCES "")
set(VALLOW_PB_HEADERS "")
set(VALLOW_FB_HEADERS "")

file(GLOB VALLOW_PROTOS CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/pb/*.proto)
foreach(proto ${VALLOW_PROTOS})
  get_filename_component(name ${proto} NAME_WE)
  set(out_cc ${VALLOW_GENERATED_DIR}/pb/${name}.pb.cc)
  set(out_h ${VALLOW_GENERATED_DIR}/pb/${name}.pb.h)
  add_custom_command(
    OUTPUT ${out_cc} ${out_h}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${VALLOW_GENERATED_DIR}/pb
    COMMAND ${PROTOC} --proto_path=${PROJECT_SOURCE_DIR}/src/pb --cpp_out=${VALLOW_GENERATED_DIR}/pb ${proto}
    DEPENDS ${proto}
    COMMENT "protoc ${name}.proto")
  list(APPEND VALLOW_PB_SOURCES ${out_cc})
  list(APPEND VALLOW_PB_HEADERS ${out_h})
endforeach()

file(GLOB VALLOW_FBS CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/fb/*.fbs)
foreach(fbs ${VALLOW_FBS})
  get_filename_component(name ${fbs} NAME_WE)
  set(out_h ${VALLOW_GENERATED_DIR}/fb/${name}_generated.h)
  add_custom_command(
    OUTPUT ${out_h}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${VALLOW_GENERATED_DIR}/fb
    COMMAND ${FLATC} --cpp --scoped-enums -o ${VALLOW_GENERATED_DIR}/fb ${fbs}
    DEPENDS ${fbs}
    COMMENT "flatc ${name}.fbs")
  list(APPEND VALLOW_FB_HEADERS ${out_h})
endforeach()

add_custom_target(vallow_codegen_pb DEPENDS ${VALLOW_PB_SOURCES} ${VALLOW_PB_HEADERS})
add_custom_target(vallow_codegen_fb DEPENDS ${VALLOW_FB_HEADERS})
# Generated code is not ours to keep warning-free.
set_source_files_properties(${VALLOW_PB_SOURCES} PROPERTIES COMPILE_OPTIONS "-Wno-unused-parameter;-Wno-error")
