/*
 * Holds one process-wide list pointer, atomic so threads can share it.
 */
#include "websvc/hub_list.h"

#include <atomic>

namespace {
std::atomic<LinkedList*> current{nullptr};
}

LinkedList* WSQL_Get_Hub_List() { return current.load(); }
void WSQL_Set_Hub_List(LinkedList* list) { current.store(list); }
