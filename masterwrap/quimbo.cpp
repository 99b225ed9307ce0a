// quimbo: the SNMP master agent, interactively or as the service "Dravik" (README.md).
#include "masterwrap/wrapper.h"

int main(int argc, char** argv) { return masterwrap::QuimboMain(argc, argv); }
