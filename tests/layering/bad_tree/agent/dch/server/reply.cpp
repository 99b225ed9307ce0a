// Reaches into the transport's private socket loop: the layering check must refuse it.
#include "agent/dch/transport/ipc_socket_loop.h"
