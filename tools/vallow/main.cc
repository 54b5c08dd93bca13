// The vallow tool: manages Vallow databases (backup, restore, stream,
// flatten, info, key rotation) and benchmarks and tests the engine.
#include "vallow/root.h"

int main(int argc, char** argv) {
  // Returns only when the command succeeded; failures exit with status 1.
  vallow::cmd::Execute(argc, argv);
  return 0;
}
