// Opens and reads arbitrary bytes as a table file.
#include <cstddef>
#include <cstdint>

#include "table/table_testutil.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vallow::table::testing::FuzzOneTable(data, size);
  return 0;
}
