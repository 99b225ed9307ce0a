// A small data provider for tests and for trying the agent by hand.
//
//   dch_provider DEFINITION [--input ROWS] [--actions TYPE]... [--demand GROUP]...
//                [--report-row ROW]...
//
// DEFINITION is a short text, one item per line ("#" starts a comment):
//   application NAME [help text]
//   group NAME TYPE TTL DPTYPE CLEARVALUES [help text]     e.g.  group G1 S 300 APIS N Disk data
//   attributes DEFINITIONS     e.g.  attributes NAME,D,32, , ,Name help;COUNT,C,4, , ,Count help
//   source NAME        (more than one: every group is brought online for each source)
// It registers the application with the DCH named by ZOXA_DCH_ADDR and ZOXA_DCH_PORT, brings the
// source of every group online ("online GROUP HANDLE" on standard output) and then reads rows,
// from ROWS or standard input, one per line: GROUP|value|value|... with the values in the order
// of the group's attributes (numbers for the types A, C, G and S); "GROUP@SOURCE|..." sends it
// for that source instead of the first. A value "<none>" leaves its attribute out (a partial
// row), and a line may begin with "@XX " to send the row with control field XX (hexadecimal)
// instead of 11. Each row is sent as data ("sent GROUP STATUS"). A line "quit", or the end of the input, takes the sources offline,
// unregisters the application and ends the program ("done").
// With --actions TYPE it also waits for take actions of that type (1 to 5) for its source, prints
// each ("action-for OWNER NODE", then "action ID NAME PARAMETERS") and answers it with status 0 and the result "done"; the
// option may be given once per type. With --demand GROUP it switches demand reporting on for
// that group of every source ("demand GROUP SOURCE STATUS"); a report action (REPORT_REQUEST or
// SITUATION_REQUEST, type 5) is then answered by sending each --report-row of the action's group
// for the waiting source and redriving the report ("redrive ID STATUS"). Each wait the DCH has
// parked is announced ("waiting for actions TYPE"), and "waiting" follows once all are.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/agentutil/dch_codec.h"
#include "platform/dchclient/dch_client.h"

namespace {

struct Attribute {
  std::string name;
  char type = 'D';
  int length = 0;
};

struct Definition {
  DchApplicationDefinition application;
  std::map<std::string, std::vector<Attribute>> attributes;  // by group
  std::vector<std::string> sources;
};

std::string rest(std::istringstream& in) {
  std::string text;
  std::getline(in, text);
  size_t start = text.find_first_not_of(' ');
  return start == std::string::npos ? "" : text.substr(start);
}

std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::string part;
  std::istringstream in(text);
  while (std::getline(in, part, separator)) parts.push_back(part);
  if (!text.empty() && text.back() == separator) parts.emplace_back();
  return parts;
}

bool readDefinition(const char* path, Definition* definition, std::string* error) {
  std::ifstream file(path);
  if (!file) {
    *error = std::string("cannot read ") + path;
    return false;
  }
  std::string line;
  int number = 0;
  while (std::getline(file, line)) {
    ++number;
    std::istringstream in(line);
    std::string word;
    if (!(in >> word) || word[0] == '#') continue;
    if (word == "application") {
      in >> definition->application.name;
      definition->application.help = rest(in);
    } else if (word == "group") {
      DchAttrGroupDefinition group;
      std::string type, clear;
      if (!(in >> group.name >> type >> group.ttl >> group.dpType >> clear) || type.size() != 1 ||
          clear.size() != 1) {
        *error = "line " + std::to_string(number) + ": group NAME TYPE TTL DPTYPE CLEARVALUES";
        return false;
      }
      group.attributesType = type[0];
      group.clearValues = clear[0];
      group.help = rest(in);
      definition->application.groups.push_back(group);
    } else if (word == "attributes") {
      if (definition->application.groups.empty()) {
        *error = "line " + std::to_string(number) + ": attributes before any group";
        return false;
      }
      DchAttrGroupDefinition& group = definition->application.groups.back();
      group.attributes = rest(in);
      for (const std::string& entry : split(group.attributes, ';')) {
        std::vector<std::string> items = split(entry, ',');
        if (items.size() < 3 || items[1].size() != 1) {
          *error = "line " + std::to_string(number) + ": attribute <" + entry + ">";
          return false;
        }
        definition->attributes[group.name].push_back(
            {items[0], items[1][0], std::atoi(items[2].c_str())});
      }
    } else if (word == "source") {
      std::string source;
      in >> source;
      definition->sources.push_back(source);
    } else {
      *error = "line " + std::to_string(number) + ": unknown item <" + word + ">";
      return false;
    }
  }
  if (definition->application.name.empty() || definition->application.groups.empty()) {
    *error = "the definition needs an application and at least one group";
    return false;
  }
  if (definition->sources.empty()) definition->sources.push_back("dchprovider");
  return true;
}

// Builds the row of one input line; false (with a reason) when it does not fit the group.
bool buildRow(const std::vector<Attribute>& attributes, const std::vector<std::string>& values,
              std::vector<uint8_t>* row, std::string* error) {
  if (values.size() != attributes.size()) {
    *error = "expected " + std::to_string(attributes.size()) + " values";
    return false;
  }
  uint32_t rowSize = 0;
  row->clear();
  for (size_t i = 0; i < values.size(); ++i) {
    const Attribute& attribute = attributes[i];
    if (values[i] == "<none>") continue;
    int status = 0;
    int result;
    if (dchIsIntegerType(attribute.type)) {
      char* end = nullptr;
      long number = std::strtol(values[i].c_str(), &end, 10);
      if (end == values[i].c_str() || *end != '\0') {
        *error = "<" + values[i] + "> is not a number";
        return false;
      }
      if (attribute.length == 2) {
        int16_t value = static_cast<int16_t>(number);
        result = dp_formatData(&status, *row, rowSize, attribute.name.c_str(), &value, 2,
                               attribute.type);
      } else {
        int32_t value = static_cast<int32_t>(number);
        result = dp_formatData(&status, *row, rowSize, attribute.name.c_str(), &value, 4,
                               attribute.type);
      }
    } else {
      result = dp_formatData(&status, *row, rowSize, attribute.name.c_str(), values[i].data(),
                             static_cast<uint32_t>(values[i].size()), attribute.type);
    }
    if (result != 0) {
      *error = "attribute " + attribute.name + " refused";
      return false;
    }
  }
  return true;
}

// One parsed input line: control field, group, source and values.
struct InputRow {
  uint16_t controlField = dch::kControlData;
  std::string group;
  std::string source;  // empty: the first
  std::vector<std::string> values;
};

bool parseInputRow(const std::string& line, InputRow* row) {
  std::string rest = line;
  if (rest.size() > 4 && rest[0] == '@' && rest[3] == ' ') {
    row->controlField = static_cast<uint16_t>(std::strtoul(rest.substr(1, 2).c_str(), nullptr, 16));
    rest.erase(0, 4);
  }
  std::vector<std::string> parts = split(rest, '|');
  if (parts.empty()) return false;
  size_t at = parts[0].find('@');
  row->group = parts[0].substr(0, at);
  if (at != std::string::npos) row->source = parts[0].substr(at + 1);
  row->values.assign(parts.begin() + 1, parts.end());
  return true;
}

std::string parameterValue(const std::string& parameters, const std::string& name) {
  size_t at = parameters.find(name + "=");
  if (at == std::string::npos) return "";
  size_t start = at + name.size() + 1;
  size_t end = parameters.find(' ', start);
  return parameters.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

std::mutex outputMutex;

void say(const std::string& line) {
  std::lock_guard<std::mutex> lock(outputMutex);
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr,
                 "usage: %s DEFINITION [--input ROWS] [--actions TYPE]... [--demand GROUP]... "
                 "[--report-row ROW]...\n",
                 argv[0]);
    return 2;
  }
  const char* inputPath = nullptr;
  std::vector<int> actionTypes;
  std::vector<std::string> demandGroups;
  std::vector<std::string> reportRows;
  for (int i = 2; i < argc; ++i) {
    if (std::strcmp(argv[i], "--input") == 0 && i + 1 < argc) {
      inputPath = argv[++i];
    } else if (std::strcmp(argv[i], "--actions") == 0 && i + 1 < argc) {
      actionTypes.push_back(std::atoi(argv[++i]));
    } else if (std::strcmp(argv[i], "--demand") == 0 && i + 1 < argc) {
      demandGroups.push_back(argv[++i]);
    } else if (std::strcmp(argv[i], "--report-row") == 0 && i + 1 < argc) {
      reportRows.push_back(argv[++i]);
    } else {
      std::fprintf(stderr, "unknown argument <%s>\n", argv[i]);
      return 2;
    }
  }
  Definition definition;
  std::string error;
  if (!readDefinition(argv[1], &definition, &error)) {
    std::fprintf(stderr, "definition: %s\n", error.c_str());
    return 2;
  }
  DCH_api_init();
  int status = 0;
  if (dp_register(&status, definition.application) != 0) {
    std::fprintf(stderr, "dp_register failed, status %d\n", status);
    return 1;
  }
  // Handles by group and source.
  std::map<std::pair<std::string, std::string>, uint32_t> handles;
  for (const std::string& source : definition.sources) {
    for (const DchAttrGroupDefinition& group : definition.application.groups) {
      uint32_t handle = 0;
      if (dp_online(&status, &handle, definition.application.name.c_str(), group.name.c_str(),
                    source.c_str()) != 0) {
        std::fprintf(stderr, "dp_online of %s failed, status %d\n", group.name.c_str(), status);
        return 1;
      }
      handles[{group.name, source}] = handle;
      if (source == definition.sources.front()) {
        say("online " + group.name + " " + std::to_string(handle));
      } else {
        say("online " + group.name + "@" + source + " " + std::to_string(handle));
      }
    }
  }
  for (const std::string& group : demandGroups) {
    for (const std::string& source : definition.sources) {
      int reportStatus = 0;
      DchClient client(dchDefaultEndpoint());
      client.dp_setDemandReportOption(&status, 1, definition.application.name, group, source,
                                      &reportStatus);
      say("demand " + group + " " + source + " " + std::to_string(status));
    }
  }

  auto sendRow = [&](const InputRow& row, const std::string& source, int* sentStatus) {
    auto handle = handles.find({row.group, source});
    if (handle == handles.end()) return "unknown group <" + row.group + "@" + source + ">";
    std::vector<uint8_t> bytes;
    std::string reason;
    if (!buildRow(definition.attributes[row.group], row.values, &bytes, &reason)) return reason;
    dp_actionData(sentStatus, handle->second, row.controlField, bytes, 1, 0);
    return std::string();
  };

  std::vector<DchWait*> waits;
  std::vector<std::thread> actionThreads;
  for (int actionType : actionTypes) {
    for (const std::string& source : definition.sources) {
      DchWait* actions =
          dp_waitForActionInitialize(static_cast<uint16_t>(actionType), source.c_str(), &status);
      if (actions == nullptr) {
        std::fprintf(stderr, "dp_waitForAction failed, status %d\n", status);
        continue;
      }
      waits.push_back(actions);
      // The DCH has parked the waiter when the call returns.
      say("waiting for actions " + std::to_string(actionType));
      actionThreads.emplace_back([&, actions, source] {
        DchAction action;
        while (dp_waitForAction(actions, &action, -1) == 0) {
          say("action-for " + action.owner + " " + action.node);
          say("action " + std::to_string(action.actionID) + " " + action.name + " " +
              action.parameters);
          int resultStatus = 0;
          dp_provideActionResults(&resultStatus, action.actionID, 0, "done");
          if (action.name != "REPORT_REQUEST" && action.name != "SITUATION_REQUEST") continue;
          const std::string group = parameterValue(action.parameters, "ATTRGROUP");
          for (const std::string& line : reportRows) {
            InputRow row;
            if (!parseInputRow(line, &row) || row.group != group) continue;
            int sentStatus = 0;
            std::string problem = sendRow(row, source, &sentStatus);
            if (!problem.empty()) std::fprintf(stderr, "report row: %s\n", problem.c_str());
          }
          auto handle = handles.find({group, source});
          int redriveStatus = -1;
          if (handle != handles.end()) {
            DchClient client(dchDefaultEndpoint());
            client.dp_redriveReportRequest(&redriveStatus, handle->second, action.actionID);
          }
          say("redrive " + std::to_string(action.actionID) + " " + std::to_string(redriveStatus));
        }
      });
    }
  }
  if (!actionTypes.empty()) say("waiting");

  std::ifstream file;
  if (inputPath != nullptr) {
    file.open(inputPath);
    if (!file) {
      std::fprintf(stderr, "cannot read %s\n", inputPath);
      return 2;
    }
  }
  std::istream& input = inputPath != nullptr ? static_cast<std::istream&>(file) : std::cin;
  int exitCode = 0;
  std::string line;
  while (std::getline(input, line)) {
    if (line == "quit") break;
    if (line.empty()) continue;
    InputRow row;
    if (!parseInputRow(line, &row)) continue;
    int sentStatus = 0;
    std::string problem =
        sendRow(row, row.source.empty() ? definition.sources.front() : row.source, &sentStatus);
    if (!problem.empty()) {
      std::fprintf(stderr, "row <%s>: %s\n", line.c_str(), problem.c_str());
      exitCode = 1;
      continue;
    }
    say("sent " + row.group + " " + std::to_string(sentStatus));
    if (sentStatus != 0) exitCode = 1;
  }
  for (DchWait* actions : waits) dchWaitCancel(actions);
  for (std::thread& thread : actionThreads) thread.join();
  for (DchWait* actions : waits) dchWaitDestroy(actions);
  for (const auto& [key, handle] : handles) dp_offline(&status, handle);
  dp_unregister(&status, definition.application.name.c_str());
  DCH_api_destroy();
  say("done");
  return exitCode;
}
