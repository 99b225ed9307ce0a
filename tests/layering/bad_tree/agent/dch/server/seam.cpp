// The DCH server reaching into the sampling structures instead of through its seam.
#include "agent/tables/samples_list.h"
