// dacoru, the data-collection agent: "dacoru TEST [providers...]" runs it in the console, any
// other first word (or none) as the service "VARUVA".
#include "agent/startup/agent_main.h"

int main(int argc, char** argv) { return dacoruMain(argc, argv); }
