// Where the remote-file table (agent/tables/y6hub_rmtfile.h) finds an application's definition:
// the application probes' registry, through getUDLPtr, whose counted reference keeps the
// definition alive while a sample reads the generated files.
#pragma once

// Sets the remote-file table's process-wide definition look-up to getUDLPtr of the process's
// applicationProbeList (getApplicationProbeList at each look-up; none while there is no list).
// Start-up calls it once, before the framework's agent loader registers the table.
void connectRmtfileToProbes();
