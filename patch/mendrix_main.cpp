// The patch installer. An exit code above 255 reaches a shell modulo 256: 999 (a process that
// could not be started) is seen as 231.
#include "patch/mendrix.h"

int main(int argc, char** argv) { return mendrixMain(argc, argv); }
