// The configuration library (ZEM): everything the instance configuration tool calls.
#pragma once

#include "platform/zem/zem_agent.h"
#include "platform/zem/zem_config.h"
#include "platform/zem/zem_containers.h"
#include "platform/zem/zem_parser.h"
#include "platform/zem/zem_service.h"
#include "platform/zem/zem_string.h"
#include "platform/zem/zem_util.h"
#include "platform/zem/zem_writer.h"
