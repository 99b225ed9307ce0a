// The life of the dacoru process: the program entry (console or service), the agent main
// routine XO_Main, and the thread and callback bodies start-up hands out.
//
// XO_Main settles the settings, loads the instance's product specification, registers the agent
// with the framework, builds the DCH server and waits until it is ready, creates the global lists
// (published through agent/core/settings.h), starts the deferred-request monitor, the
// provider-status monitor, the data-provider threads and the framework's main loop
// (startAGX), optionally a client process, then waits until the framework (and the providers)
// end. Teardown is ordered so that nothing still running uses what is deleted:
//   framework shut down, startAGX joined (its end stops the provider threads, which are joined);
//   status monitor stopped and joined; every probe ended and joined; deferred-request monitor
//   stopped and joined; DCH server stopped; then the lists deleted (atomic situations, sources,
//   probes, table managers), DCH_api_destroy, and the DCH server destroyed.
//
// How the agent is asked to stop: the framework's stop (the control channel's "stop"), SIGINT or
// SIGTERM in the console (a signal-watching thread shuts the framework down), or the service's
// stop control (SIGTERM under systemd). Each ends the framework's main loop, and with it the
// run.
//
// Exit codes: 0 after an orderly run; 1 for a fatal start-up (its message first) and for a
// start-up that failed without being fatal (the agent did not run); 39 (1063) when the service
// dispatcher cannot start outside a service manager.
#pragma once

// The program entry (main calls it).
int dacoruMain(int argc, char** argv);

// The agent main routine: 0 once the agent ran and shut down, 1 when its start-up failed.
int XO_Main(int argc, char** argv);

// Thread bodies and the agent loader.
void* startAGX(void* unused);
int LoadAgents();
// One pass of the deferred-request monitor over the sources list; false once the list is gone.
bool monitorDeferredRequests();

