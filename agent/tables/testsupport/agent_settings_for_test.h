// Test support: settles the agent's settings from a table of variables, as start-up would from
// the environment (the variables not named are unset).
#pragma once

#include <map>
#include <string>

#include "agent/core/settings.h"

namespace tablestest {

inline void settleSettings(const std::map<std::string, std::string>& values) {
  settleAgentSettingsForTest(
      [&](const char* name) -> const char* {
        auto found = values.find(name);
        return found == values.end() ? nullptr : found->second.c_str();
      },
      false);
}

}  // namespace tablestest
