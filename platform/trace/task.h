// Task services of the base library: the task name, the program's start and the sleep.
//
// The task name is the file name the program was started under (a link "dacoru_INST1" to the
// program gives "dacoru_INST1"), as the shell or the service manager passed it in argv[0].
// VEN1_Main records what the program hands it; from then on VEN1_Info answers with that name.
//
// VEN1_Sleep is the one pause of the programs that call it: tests replace it with
// VEN1_SetSleeper so that a pause costs no time and can be counted.
#pragma once

#include <cstddef>
#include <functional>

// What VEN1_Info answers.
constexpr int kVen1InfoTaskName = 7;
constexpr int kVen1InfoHostName = 25;

// Copies the information `what` into `buffer` of `size` bytes, terminated. Returns 0 on success;
// -1 for an unknown `what`, a null buffer, or a buffer too small for the whole task name (then the
// buffer holds the empty text when it has room for it). The host name is cut to fit; 2 when the
// system cannot tell it.
int VEN1_Info(int what, char* buffer, size_t size);

// The program's start: records the task name (null or empty keeps the one found at start) and
// the arguments. Returns 0. The argument count and vector are not changed.
int VEN1_Main(int* argc, char** argv, const char* taskName);

// Pauses the calling thread for `seconds` through the sleeper (a real sleep by default).
void VEN1_Sleep(unsigned seconds);

// Replaces the sleeper (an empty function restores the real sleep). Any thread.
using VEN1_Sleeper = std::function<void(unsigned seconds)>;
void VEN1_SetSleeper(VEN1_Sleeper sleeper);
