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
