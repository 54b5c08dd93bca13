// `vallow benchmark`: the group of the engine's benchmarks (write, read and
// table picking). Named alone it prints its help.
#include <memory>

#include "vallow/root.h"

namespace vallow::cmd {

void AddBenchmarkCommand(Command* root) {
  Command* bench = root->AddCommand(
      std::make_shared<Command>("benchmark", "Benchmark Vallow database.",
                                "This command will benchmark Vallow for different usecases. \n"
                                "\tUseful for testing and performance analysis.",
                                nullptr));
  AddWriteBenchCommand(bench);
  AddReadBenchCommand(bench);
  AddPickTableBenchCommand(bench);
}

}  // namespace vallow::cmd
