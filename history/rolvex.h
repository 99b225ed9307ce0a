// rolvex: one history file to delimited text (see history_columns.h for the conversion and
// attribute_names.h for the column names).
//
//   rolvex [-h] [-g] [-d delimitor] [-m meta-file] [-r rename-source-file-to] [-o output-file]
//          {-s source-file | source-file}
//
// Options are compared without case; later ones override earlier ones. Names not given default
// from the source S: meta-file "S.hdr", rename target "S.old", output "S.<day of the year>" (three
// digits, local time, from the clock). An option that needs a value but stands last, an unknown
// option, a bare source word followed by more than one word, or no source at all is a usage error.
//
// A run: the meta-file is read (the attribute-name table built first) and the output opened for
// appending; only then is the source renamed to the rename target (three attempts, 2 seconds
// apart, through the clock), so a bad meta-file or output leaves the source under its own name.
// The records of the renamed file are appended to the output. Messages go to `out`; the result is
// the exit code, 0 or 1.
//
// Output: one run at a time per output and per source (an flock on each; a run that finds one
// held ends with 1 and moves nothing), written in whole lines as they are made (bounded memory). Before the source is
// moved, "<rename target>.pending" records it and the output's length; it goes once the rows are
// in the output (fsync). A run that fails cuts the output back to that length; a run that finds a
// pending record for the file under the rename target first cuts that output back to the length
// (a torn row of a killed run goes) and converts the file into it again, so the file under the
// rename target is never replaced before its rows reached an output, and none is written twice.
// The pending rows are converted with this run's meta-file, delimiter and header options.
#pragma once

#include <cstdio>

#include "platform/agentutil/clock.h"

namespace history {

constexpr size_t kMaxPath = 1023;
constexpr size_t kMaxDelimiter = 5;

extern const char* const kRolvexUsage;

struct RolvexContext {
  zox::Clock& clock;      // the day of the year of the default output name; the rename pauses
  std::FILE* out;         // standard output
  const char* attrlib;    // ATTRLIB, or null when not set
};

int RolvexMain(int argc, const char* const argv[], const RolvexContext& context);

}  // namespace history
