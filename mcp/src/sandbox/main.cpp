/*
 * Passes the arguments to sandbox_exec_main and exits with its status.
 */
#include "mcp/src/sandbox/sandbox_exec.hpp"

int main(int argc, char** argv) { return korvend::mcp::sandbox::sandbox_exec_main(argc, argv); }
