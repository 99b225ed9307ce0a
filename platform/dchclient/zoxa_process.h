// Helpers of the DCH client library that only its users need: starting a data-provider program
// and checking a help text. Every function may be called from any thread.
#pragma once

// Starts a data-provider program. `commandLine` is split into words at blanks (a part in double
// quotes stays one word, without its quotes) and run without a shell; the first word is looked
// up in PATH. The program starts with no signal blocked. Returns the process id (above 0) when the program was started, -1 otherwise
// (empty line, unbalanced quote, or the start failed). The caller reaps the process.
long ZOXA_StartDPprocess(const char* commandLine);

// Checks a help text for characters a catalogue cannot hold (control characters other than
// tab). 0 when the text is clean or null, 1 otherwise (traced). Callers do not act on it.
int ZOXA_validateHelpText(const char* text);
