// Take-action commands: XO_Action, the agent's command callback (start-up registers it for every
// command with AGX_RegisterCommandCallback("*", XO_Action)).
//
// The framework calls it on its own threads, several at a time, with a QvagxAutomationCapsule per
// command sent to the agent or one of its subnodes by a situation or a policy. XO_Action splits
// the command into an action name and parameters, works out the owner, the subnode and the node
// the action is meant for, drops repeats of atomic situations, and then emits a framework message
// ("Corvan_Message" with ZOXA_PYR_COMMAND "Y"), runs a command on this system ("Local_Action",
// through /bin/sh -c: running the command is its job), or hands the action to the data providers
// (dc_provideAction through the DCH). It sets the result and message in the capsule and completes
// the command before it returns.
//
// Results: 0 submitted; 1 refused by the agent (the capsule's message says why); otherwise the
// non-zero status of dc_provideAction. No trace line and no capsule message ever holds the text
// after "PASSWORD=" of a command.
//
// What it reads: the settings (ZOXA_PYR_COMMAND, ZOXA_HTTP_USE_QOP_LOGONID,
// ZOXA_TAKE_ACTION_LOGONID), the sources registry (getSamplesList) for a subnode's state and full
// name, the atomic-situation list (getAtomicSituationList), the action identifier counter and
// the last-action time (agent/core/settings.h).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/agentutil/clock.h"

class QvagxAutomationCapsule;

int32_t XO_Action(QvagxAutomationCapsule* capsule);

// The clock of the last-action time and the short waits between commands of one second (null:
// the system clock). Tests set it before the framework runs commands.
void setTakeActionClock(zox::Clock* clock);

// A command as it may be traced or shown: up to and including "PASSWORD=" and before
// " LOGONID=", whichever is shorter.
std::string traceableCommand(const std::string& command);

// The split of a command into action name and parameters.
struct ActionCommand {
  std::string actionName;                 // a quoted name keeps its quotes, made double
  std::optional<std::string> parameters;  // none when nothing follows the name
  std::string error;                      // the capsule's message when the command is refused
};
ActionCommand splitActionCommand(const std::string& command);

// The values of a Corvan_Message's parameters; a missing one stays none.
struct MessageFields {
  std::optional<std::string> category, severity, text;
};
MessageFields parseMessageParameters(const std::string& parameters);

// Longest parameters of a local command, of a framework message and of an action handed to the
// providers; longest action name.
constexpr size_t kLocalCommandMax = 1023;
constexpr size_t kMessageParametersMax = 1024;
constexpr size_t kActionParametersMax = 1024;
constexpr size_t kActionNameMax = 256;
