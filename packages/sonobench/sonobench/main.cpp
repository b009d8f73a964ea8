/*
 * Hands the process arguments to SonobenchMain and returns its exit status.
 */
#include "sonobench/sonobench_main.h"

int main(int argc, char** argv) { return sonobench::SonobenchMain::main(argc, argv); }
