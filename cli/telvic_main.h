// The administration client's entry: one subcommand per run, checked by the command library,
// built-in (login, logout, help) or run by a processor loaded from the processor directory.
#pragma once

#include <string>

#include "platform/zew/zew.h"

// Loads a processor: 0 and *function set, or a loader error (names longer than 255 or 35
// characters are refused).
int loadDll(const std::string& library, const std::string& entry, ZEW_Processor* function);

// The whole run; returns the exit code (see README.md).
int telvicMain(int argc, char** argv);
