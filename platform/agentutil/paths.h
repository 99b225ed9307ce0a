// File paths of the agent utility library.
#pragma once

#include <optional>
#include <string>

// The full path of `fileName` in `directory`; with no directory (nullptr or empty) in the
// current working directory. A relative directory is taken from the working directory.
// nullopt when the file name is null, empty, "." or "..", or contains a '/': it must name a file
// in the directory, never lead out of it (file names are often built from names that a data
// provider sent). Callers that keep the path copy it; nothing needs releasing.
std::optional<std::string> ZOX0_ConstructFullyQualifiedName(const char* directory,
                                                            const char* fileName);

// The directory text to use for `directory`: the same text without trailing '/' (the root stays
// "/"); "." for nullptr or the empty text.
std::string ZOX0_CheckPathSpec(const char* directory);
