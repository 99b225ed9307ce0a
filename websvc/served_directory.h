// The served directory: where the hub list file and the served files live. The server start sets
// it from ZAF_DIRECTORY (default "HTML"); until then it is "HTML".
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

// The current served directory. The text stays valid for the life of the process.
const char* WSQL_Get_Directory();
// Sets the served directory (the server start; tests).
void WSQL_Set_Directory(const char* directory);

// True when `path` is `root` or lies below it (both canonical).
bool pathWithin(const std::filesystem::path& path, const std::filesystem::path& root);

// The place inside the served directory of a file that a client names, or empty when the name
// is refused: an empty name, an absolute one, one holding "\\", a drive letter ("x:") or a part
// that begins with "." (".." and hidden files alike), or one that resolves (symbolic links
// included) outside the served directory. The one rule for every file a client names, served or
// read and written by meta requests. The path returned has its links resolved. With `mustExist`
// the file must exist (`missing`, when given, tells a name refused only because nothing is
// there); otherwise its directory must, and a link in its place must lead inside the served
// directory.
std::string confineToServedDirectory(std::string_view name, bool mustExist,
                                     bool* missing = nullptr);
