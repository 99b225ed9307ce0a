// Resource handles of the base library: 32-bit numbers that stand for objects of a registered
// class, so that an object can be named across threads and to peers (a handle travels to agents in
// a request identifier) without handing out its address.
//
// Every holder of an object takes a use (TAK1_Use) and gives it back (TAK1_Drop). The object's
// owner ends the handle with TAK1_Destroy; from then on TAK1_Use fails, and the class's destroy
// callback runs once the handle is destroyed and its last use dropped (at once when none is held),
// on the thread that dropped it, with no lock of the table held. A handle created with an owner
// handle holds one use of the owner until its own destroy callback has run, so the owner's object
// outlives it.
//
// Handles count up from 1 and skip those in use; a handle is not given out again until about four
// billion later creations, so a late report naming an old handle finds nothing.
#pragma once

#include <cstddef>
#include <cstdint>

using TAK1_DestroyCallback = void (*)(void* object);

// Registers a class: its identifier (never 0), or 0 for a null name or callback. Registering a name
// again answers the first identifier (the first callback stays).
uint32_t TAK1_Register(const char* className, TAK1_DestroyCallback destroy);
// A new handle for `object` of class `classId` (owner: 0 for none, else a live handle whose use the
// new handle keeps). 0 when the class is unknown, the object null, or the owner cannot be used.
uint32_t TAK1_Create(uint32_t classId, void* object, uint32_t owner);
// One more use of the handle's object: the object, or null when the handle is unknown, destroyed,
// or of another class.
void* TAK1_Use(uint32_t classId, uint32_t handle);
// Gives one use back: 0, or 1 when the handle is unknown or holds no use.
int TAK1_Drop(uint32_t handle);
// Ends the handle: 0, or 1 when it is unknown or already destroyed.
int TAK1_Destroy(uint32_t handle);

// Handles not yet gone (created, and not yet destroyed and dropped with their callback returned);
// for tests and diagnostics.
size_t TAK1_LiveHandles();
