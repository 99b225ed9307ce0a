/*
 * Builds SQLite database files from a fixture of SQL sections. loadFixture reads and splits the
 * whole file first and only then hands each section to buildDatabase, which runs it in a temporary
 * file and renames that over the application's database. A bad line therefore changes nothing,
 * while a section whose SQL fails leaves the databases built before it in place.
 */
#include "platform/hub/hub_load.h"

#include "platform/hub/hub_registry.h"

#include <sqlite3.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>
#include <vector>

#include "platform/fileaccess/checked_open.h"

namespace hub {
namespace {

struct Section {
  std::string application;
  std::string sql;
  int line = 0;
};

bool buildDatabase(const Section& section, const std::filesystem::path& directory,
                   std::string* error) {
  const std::filesystem::path target = directory / (section.application + ".db");
  std::filesystem::path temporary = target;
  temporary += ".new" + std::to_string(getpid());
  std::error_code ec;
  std::filesystem::remove(temporary, ec);
  configureSqlite();
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(temporary.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                           nullptr);
  char* message = nullptr;
  if (rc == SQLITE_OK) {
    sqlite3_db_config(db, SQLITE_DBCONFIG_DQS_DML, 0, nullptr);
    sqlite3_db_config(db, SQLITE_DBCONFIG_DQS_DDL, 0, nullptr);
    sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0, nullptr);
    // The newline ends a trailing -- comment and the ; a last statement without one, so COMMIT
    // runs on its own.
    const std::string script = "BEGIN;\n" + section.sql + "\n;COMMIT;";
    rc = sqlite3_exec(db, script.c_str(), nullptr, nullptr, &message);
  }
  if (rc != SQLITE_OK) {
    *error = "application " + section.application + " (line " + std::to_string(section.line) +
             "): " + (message ? message : db ? sqlite3_errmsg(db) : "cannot create the database");
  }
  sqlite3_free(message);
  // sqlite3_open_v2 can leave a handle even when it fails, so the close does not depend on rc.
  sqlite3_close(db);
  if (rc != SQLITE_OK) {
    std::filesystem::remove(temporary, ec);
    return false;
  }
  // Journal files of the database being replaced belong to its old content.
  for (const char* suffix : {"-journal", "-wal", "-shm"}) {
    // SQLite looks for these by name and could replay them into the new file.
    std::filesystem::path side = target;
    side += suffix;
    std::filesystem::remove(side, ec);
  }
  // Both names are in one directory, so the rename swaps the file in one step and whoever opens it
  // by name finds the old or the new database, not a half-built one.
  std::filesystem::rename(temporary, target, ec);
  if (ec) {
    *error = "cannot replace " + target.string() + ": " + ec.message();
    std::filesystem::remove(temporary, ec);
    return false;
  }
  return true;
}

}  // namespace

namespace {
// Opened without waiting and read only when it is a regular file of at most this size.
constexpr size_t kMaxFixtureFileSize = 64 * 1024 * 1024;
}  // namespace

bool loadFixture(const std::filesystem::path& fixture, const std::filesystem::path& directory,
                 std::string* error) {
  std::string text;
  if (int problem = fileaccess::readBoundedFile(fixture.string(), kMaxFixtureFileSize, &text);
      problem != 0) {
    *error = "cannot read " + fixture.string() + ": " + std::strerror(problem);
    return false;
  }
  std::istringstream in(text);
  std::vector<Section> sections;
  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    ++number;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.rfind("application ", 0) == 0) {
      Section section;
      section.application = line.substr(12);
      while (!section.application.empty() && section.application.back() == ' ')
        section.application.pop_back();
      section.line = number;
      // The name becomes a file name, and this check admits no slash or dot.
      if (!isApplicationName(section.application)) {
        *error = fixture.string() + " line " + std::to_string(number) + ": bad application name";
        return false;
      }
      sections.push_back(section);
      continue;
    }
    // A # in the first column drops the line even in the middle of a section's SQL.
    if (sections.empty() || (!line.empty() && line[0] == '#')) {
      if (!line.empty() && line[0] != '#' && line.find_first_not_of(" \t") != std::string::npos) {
        *error = fixture.string() + " line " + std::to_string(number) +
                 ": SQL before the first application line";
        return false;
      }
      continue;
    }
    sections.back().sql += line + "\n";
  }
  std::error_code ec;
  std::filesystem::create_directories(directory, ec);
  if (ec) {
    *error = "cannot create " + directory.string() + ": " + ec.message();
    return false;
  }
  // Sections run in file order; a second one for the same application starts from an empty
  // database and replaces the first.
  for (const Section& section : sections)
    if (!buildDatabase(section, directory, error)) return false;
  return true;
}

}  // namespace hub
