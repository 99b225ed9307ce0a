/*
 * Hands the command line to velconMain and returns its result as exit status.
 */
#include "instcfg/velcon.h"

int main(int argc, char** argv) { return velcon::velconMain(argc, argv); }
