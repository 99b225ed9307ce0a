#include "framework/base/thread_pool.h"
