# All dependencies come from Debian packages that scripts/setup.sh installs.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
pkg_check_modules(PROTOBUF REQUIRED IMPORTED_TARGET protobuf)
pkg_check_modules(FLATBUFFERS REQUIRED IMPORTED_TARGET flatbuffers)
pkg_check_modules(ZSTD REQUIRED IMPORTED_TARGET libzstd)
pkg_check_modules(SNAPPY REQUIRED IMPORTED_TARGET snappy)
pkg_check_modules(XXHASH REQUIRED IMPORTED_TARGET libxxhash)
pkg_check_modules(LIBCRYPTO REQUIRED IMPORTED_TARGET libcrypto)
pkg_check_modules(JEMALLOC REQUIRED IMPORTED_TARGET jemalloc)
pkg_check_modules(ISAL REQUIRED IMPORTED_TARGET libisal)
find_package(fmt REQUIRED)
find_package(CLI11 REQUIRED)
find_package(nlohmann_json REQUIRED)
find_program(PROTOC protoc REQUIRED)
find_program(FLATC flatc REQUIRED)

set(VALLOW_DEPS
    PkgConfig::PROTOBUF PkgConfig::FLATBUFFERS PkgConfig::ZSTD PkgConfig::SNAPPY
    PkgConfig::XXHASH PkgConfig::ISAL PkgConfig::LIBCRYPTO fmt::fmt
    nlohmann_json::nlohmann_json Threads::Threads)
# Debian's jemalloc replaces malloc for the whole process, which the
# sanitizers' own allocators cannot share: sanitizer and fuzz builds use the C
# library's allocator instead (VALLOW_NO_JEMALLOC tells the code).
if(VALLOW_SANITIZE OR VALLOW_BUILD_FUZZ)
  add_compile_definitions(VALLOW_NO_JEMALLOC=1)
else()
  list(APPEND VALLOW_DEPS PkgConfig::JEMALLOC)
endif()

# Optional benchmark peers.
pkg_check_modules(ROCKSDB IMPORTED_TARGET rocksdb)
find_path(LEVELDB_INCLUDE leveldb/db.h)
find_library(LEVELDB_LIB leveldb)
pkg_check_modules(LMDB IMPORTED_TARGET lmdb)
