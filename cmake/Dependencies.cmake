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
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
find_package(fmt REQUIRED)
find_package(CLI11 REQUIRED)
find_package(nlohmann_json REQUIRED)
find_program(PROTOC protoc REQUIRED)
find_program(FLATC flatc REQUIRED)

# Debian's jemalloc replaces malloc for the whole process. The library never
# links it, so that an embedding program keeps its own malloc: z::Calloc uses
# jemalloc's extended API only when the program brought jemalloc (the tool and
# the tests do). Sanitizer and fuzz builds leave it out everywhere, since the
# sanitizers' allocators cannot share the process with it.
if(VALLOW_SANITIZE OR VALLOW_BUILD_FUZZ)
  set(VALLOW_WITH_JEMALLOC OFF)
else()
  set(VALLOW_WITH_JEMALLOC ON)
endif()

# Links jemalloc into an executable even when none of its own objects names a
# jemalloc symbol (the library refers to it only weakly, which --as-needed
# would not count as a use).
function(vallow_link_jemalloc target)
  if(VALLOW_WITH_JEMALLOC)
    target_link_libraries(${target} PRIVATE
        -Wl,--push-state,--no-as-needed ${JEMALLOC_LINK_LIBRARIES} -Wl,--pop-state)
  endif()
endfunction()

# Optional benchmark peers.
pkg_check_modules(ROCKSDB IMPORTED_TARGET rocksdb)
find_path(LEVELDB_INCLUDE leveldb/db.h)
find_library(LEVELDB_LIB leveldb)
pkg_check_modules(LMDB IMPORTED_TARGET lmdb)
