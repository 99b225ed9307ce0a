// The hub list file (ZAF_HUB_FILE, default "zafxhubs.xml", in the served directory): reading it
// into the hub list at the server start, adding a hub and removing hubs while the server runs
// (the "addhub" and "delhub" actions), and finding a hub of the running list by alias.
//
// Rewrites: both rewrites (add, remove) hold one process-wide lock for their whole run, write a
// temporary file of a unique name beside the hub list file, keep the previous file as the backup
// "_<file>~" (a hard link, else a copy) and then rename the temporary file over the hub list file.
// The temporary file must parse before it replaces the file. So the hub list file is always whole
// and well formed: the old one or the new one, never none and never half.
#pragma once

#include <cstdio>
#include <string>

class LinkedList;
class WSQL_Hub;
struct WSQL_Anchor;

// Longest name, service name, alias and port that an added hub may have, in bytes.
constexpr size_t kWsqlHubTextLimit = 255;
// Largest hub list file that is read (also its temporary and backup files), in bytes.
constexpr size_t kWsqlMaxHubFileSize = 1024 * 1024;

// Opens directory + "/" + name (directory null: the served directory) for reading when mode is
// "read", else for writing; the open never waits and what it opens must be a regular file. Null
// when it does not open (traced).
FILE* WSQL_OpenFile(const char* name, const char* directory, const char* mode);

// The hubs of an open hub list file, as a new list (with its own lock, no deleter; the caller
// owns list and hubs), or null when the file is larger than kWsqlMaxHubFileSize, does not parse
// or gives no hub. Sets the anchor's
// soap flag when a hub has the alias "soap".
LinkedList* WSQL_process_hub_file(WSQL_Anchor* anchor, FILE* file);

// The hub list of a server start: the hub list file's hubs, then the local hub ("START", unless
// the file had the "soap" alias), or else the default hub ("test"). Null when there is no hub.
// First removes the temporary files that rewrites interrupted by a kill left beside the file.
LinkedList* WSQL_build_hub_list(WSQL_Anchor* anchor);

// The first hub of the current hub list whose alias equals `alias` ignoring case, or null.
WSQL_Hub* startServerThread(const char* alias);

// Adds a hub, all or nothing: writes it into the hub list file before the ENTERPRISE end tag
// (values escaped), then starts its listener and lists it. 0; 6 for a name, service name, alias or
// port that is empty (name, alias), longer than kWsqlHubTextLimit or not printable text; 5 once the
// server is stopping; -1 when the hub list file cannot be read or has no ENTERPRISE end tag, or the
// temporary file cannot be written or would not parse; the error of WSQL_Backup_and_Save; the
// thread's error when no listener thread starts (the previous file is then put back from the
// backup). On every error no hub is started and the hub list file is as before.
int WSQL_Add_New_Hub(const char* name, const char* serviceName, const char* alias,
                     const char* port);

// Removes the hubs "#n#m..." (numbers of HUB start tags in file order from 1, rising; a number
// not above the one before ends the removal) from the hub list file. 0; 6 for a list that does not
// begin "#" and a number of at least 1; 5 when the file has no hub of a number the list names
// (nothing is removed then); -1 when a file cannot be opened or written or the result
// would not parse (the file is then as it was); else the error of WSQL_Backup_and_Save. The
// running hubs are not touched.
int WSQL_Remove_Hubs(const char* list);

// Every name in the served directory: makes the backup (old backup deleted; a hard link to the
// file, or a copy of it), then renames the temporary file over the file. 0, or the failing step's
// errno (the file is then unchanged and the temporary file removed).
int WSQL_Backup_and_Save(const char* fileName, const char* backupName, const char* tempName);

// Whether `path` (absolute, links resolved) is the hub list file, its backup or one of its
// temporary files: files that change only through WSQL_Add_New_Hub and WSQL_Remove_Hubs.
bool WSQL_Is_Hub_List_File(const std::string& path);

// The server run's side of additions: a hub is listed only between these two calls, so that every
// listed hub's thread is joined by the server start. Open: from the server start on. Close: when
// `list` is empty, no hub is listed any more and true is answered; else false (walk it again).
void WSQL_Open_Hub_Additions();
bool WSQL_Close_Hub_Additions_If_Empty(LinkedList* list);
