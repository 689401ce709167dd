// The node the lab routing benchmark measures: marlix-node's own program, configured by the
// same JSON file, with one difference only C++ can make: no link is held to its query rate,
// so the benchmark's one sending leaf is routed at full speed rather than at a leaf's
// allowance.
#include "node/program.h"

int main(int argc, char** argv) {
  return marlix::node::RunNodeProgram("bench_node", argc, argv,
                                      {.unlimited_query_rates_for_benchmarks = true});
}
