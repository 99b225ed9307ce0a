// A platform header that reaches up into the agent: the layering check must refuse this tree.
#pragma once
#include "agent/dch/server/high.h"
