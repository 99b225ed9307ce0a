// telvic: the administration client.
#include "cli/telvic_main.h"

int main(int argc, char** argv) { return telvicMain(argc, argv); }
