// lobrex: the location-broker exerciser (README.md).
#include "broker/lobrex.h"

int main(int argc, char** argv) { return lobrexMain(argc, argv); }
