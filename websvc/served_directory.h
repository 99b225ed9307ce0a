// The served directory: where the hub list file and the served files live. The server start sets
// it from ZAF_DIRECTORY (default "HTML"); until then it is "HTML".
#pragma once

// The current served directory. The text stays valid for the life of the process.
const char* WSQL_Get_Directory();
// Sets the served directory (the server start; tests).
void WSQL_Set_Directory(const char* directory);
