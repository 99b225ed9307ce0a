// Names compared without regard to case: the one place where the system's case-insensitive file
// names (version files, agent files, "InstallYTR") are looked up, and the ASCII case changes of
// product codes and file names. Only ASCII letters change case; every other byte (UTF-8 included)
// is kept and compared as it is.
#pragma once

#include <string>
#include <string_view>

namespace fileaccess {

std::string lowerCase(std::string text);
std::string upperCase(std::string text);

// Compares with ASCII letters taken as upper case (the order of the system's directory listings):
// below 0, 0 or above 0. Names that differ only in case compare equal.
int compareIgnoringCase(std::string_view a, std::string_view b);

// The names are equal without regard to case, except the `exactLength` bytes from `exactFrom`
// on, which must be equal as written.
bool equalIgnoringCase(const std::string& a, const std::string& b, size_t exactFrom = 0,
                       size_t exactLength = 0);

// The path of the entry of `directory` (ending with "/" or empty for the working directory)
// whose name equals `name` without regard to case: the exact name when it exists, else the first
// such entry in byte order; when none exists, directory + name as given (so that a new file is
// created with the name as built). The `exactLength` bytes of `name` from `exactFrom` on are
// compared exactly (an instance name inside a name built from a product code).
std::string findEntryIgnoringCase(const std::string& directory, const std::string& name,
                                  size_t exactFrom = 0, size_t exactLength = 0);

// `base` (a directory, with or without a closing "/") joined with the "/"-separated `relative`,
// each component of `relative` looked up with findEntryIgnoringCase in the directory found so
// far. A component with no match keeps its spelling, and so do the ones after it.
std::string findPathIgnoringCase(const std::string& base, const std::string& relative);

}  // namespace fileaccess
