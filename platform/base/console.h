// Console subcommands of the base library: components register under a name with a description,
// then their subcommands (name, help text, handler, data). A console line "component subcommand
// words..." is run by WOB1_Dispatch, which calls the handler with the argument words and the output
// to write to.
//
// Threads: every call takes one process-wide lock; handlers run without it, so a handler may
// register or dispatch in turn.
#pragma once

#include <cstdint>
#include <cstdio>

// A subcommand's handler: argc/argv are the words after the subcommand's name; answers the
// command's status.
using WOB1_Handler = int (*)(int argc, char** argv, FILE* output, const void* data);

// Registers a component (names up to 31 characters, compared without case). Answers its handle
// (> 0), or 0 when the name is empty, too long or already registered.
uint32_t WOB1_Register(const char* component, const char* description);
// Adds a subcommand to a registered component: 0, 2 no such component, 3 the name is empty, too
// long or already taken in the component, 4 no handler.
int WOB1_Subcommand(uint32_t component, const char* name, const char* help, WOB1_Handler handler,
                    const void* data);
// Runs one console line: the handler's answer; 2 for an unknown component or subcommand (a line
// naming the component alone lists its subcommands with their help texts and answers 0).
int WOB1_Dispatch(const char* line, FILE* output);
// Removes a component and its subcommands (tests): 0, or 2 when unknown.
int WOB1_Unregister(uint32_t component);

// printf to a console output.
void VEN1_PrintFormat(FILE* output, const char* format, ...) __attribute__((format(printf, 2, 3)));
