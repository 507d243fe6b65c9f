# libprotobuf classes generated from the reference schema in schema/, shared by the tests
# and the benchmarks of the codec. Included from both; defines the target once.
if(NOT TARGET ordalis_proto_ref)
  find_package(Protobuf REQUIRED)
  set(ORDALIS_PROTO_SCHEMA_DIR ${CMAKE_SOURCE_DIR}/tests/proto/schema)
  set(PROTOBUF_GENERATE_CPP_APPEND_PATH ON)
  protobuf_generate_cpp(ORDALIS_REF_SRCS ORDALIS_REF_HDRS
    ${ORDALIS_PROTO_SCHEMA_DIR}/common.proto
    ${ORDALIS_PROTO_SCHEMA_DIR}/ticket.proto
    ${ORDALIS_PROTO_SCHEMA_DIR}/report.proto
    ${ORDALIS_PROTO_SCHEMA_DIR}/service.proto
    ${ORDALIS_PROTO_SCHEMA_DIR}/message.proto)
  add_library(ordalis_proto_ref STATIC ${ORDALIS_REF_SRCS} ${ORDALIS_REF_HDRS})
  target_compile_options(ordalis_proto_ref PRIVATE -w)
  target_include_directories(ordalis_proto_ref SYSTEM PUBLIC ${CMAKE_CURRENT_BINARY_DIR})
  target_link_libraries(ordalis_proto_ref PUBLIC protobuf::libprotobuf Threads::Threads)
endif()
