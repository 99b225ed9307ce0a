// Internal to framework/base: the lock that guards the process-wide time-zone state. It is
// initialised by the framework initialisation, so take it only after initializeFrameworkOnce.
#pragma once

#include "platform/base/base.h"

VEN1_Lock* timeZoneLock();
