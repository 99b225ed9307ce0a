// Building a hub's databases from a fixture file (used by hubload and by tests).
//
// Fixture file: sections of SQL, one per application, each opened by a line
//   application <NAME>
// (a name of 1 to 9 letters, digits or "_", starting with a letter; not MAIN or TEMP).
// Each section runs in a new database, which
// then replaces <directory>/<NAME>.db; the applications that the file does not name are left
// alone. Lines beginning "#" are comments. Refresh a hub while no process writes to it.
#pragma once

#include <filesystem>
#include <string>

namespace hub {

// Creates the directory when missing and loads every section. False with *error at the first
// failure; an application whose section failed keeps its previous database.
bool loadFixture(const std::filesystem::path& fixture, const std::filesystem::path& directory,
                 std::string* error);

}  // namespace hub
