// marlix-node: the whole client without a window, for servers and the lab (node/program.h).
//
// Exit status: 0 after a clean stop, 1 when the run failed, 2 when it could not start.
#include "node/program.h"

int main(int argc, char** argv) { return marlix::node::RunNodeProgram("marlix-node", argc, argv); }
