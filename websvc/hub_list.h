// The hub list: the hubs whose web services are offered, in the order they were added. The server
// start builds it and sets it here; the listeners walk it. The list has a lock of its own (every
// operation takes it) and holds the hubs without owning them: whoever made a hub deletes it after
// its listener thread has ended.
#pragma once

class LinkedList;

// The current hub list, or null.
LinkedList* WSQL_Get_Hub_List();
// Sets the current hub list (the caller keeps ownership and clears it before deleting the list).
void WSQL_Set_Hub_List(LinkedList* list);

// Adds a hub with its listener and writes it to the hub list file (port: null for none): 0 or an
// error. Removes the hubs that "#n#m..." numbers from the file: 0 or an error.
int WSQL_Add_New_Hub(const char* name, const char* serviceName, const char* alias,
                     const char* port);
int WSQL_Remove_Hubs(const char* list);
