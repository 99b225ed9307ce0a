// A small data provider for tests and for trying the agent by hand.
//
//   dch_provider DEFINITION [--input ROWS] [--actions TYPE]
//
// DEFINITION is a short text, one item per line ("#" starts a comment):
//   application NAME [help text]
//   group NAME TYPE TTL DPTYPE CLEARVALUES [help text]     e.g.  group G1 S 300 APIS N Disk data
//   attributes DEFINITIONS     e.g.  attributes NAME,D,32, , ,Name help;COUNT,C,4, , ,Count help
//   source NAME
// It registers the application with the DCH named by ZOXA_DCH_ADDR and ZOXA_DCH_PORT, brings the
// source of every group online ("online GROUP HANDLE" on standard output) and then reads rows,
// from ROWS or standard input, one per line: GROUP|value|value|... with the values in the order
// of the group's attributes (numbers for the types A, C, G and S). Each row is sent as data
// ("sent GROUP STATUS"). A line "quit", or the end of the input, takes the sources offline,
// unregisters the application and ends the program ("done").
// With --actions TYPE it also waits for take actions of that type (1 to 5) for its source
// ("waiting for actions TYPE" once the DCH has parked the wait), prints each action
// ("action ID NAME PARAMETERS") and answers it with status 0 and the result "done".
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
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
  std::string source = "dchprovider";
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
      in >> definition->source;
    } else {
      *error = "line " + std::to_string(number) + ": unknown item <" + word + ">";
      return false;
    }
  }
  if (definition->application.name.empty() || definition->application.groups.empty()) {
    *error = "the definition needs an application and at least one group";
    return false;
  }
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

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s DEFINITION [--input ROWS] [--actions TYPE]\n", argv[0]);
    return 2;
  }
  const char* inputPath = nullptr;
  int actionType = 0;
  for (int i = 2; i < argc; ++i) {
    if (std::strcmp(argv[i], "--input") == 0 && i + 1 < argc) {
      inputPath = argv[++i];
    } else if (std::strcmp(argv[i], "--actions") == 0 && i + 1 < argc) {
      actionType = std::atoi(argv[++i]);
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
  std::map<std::string, uint32_t> handles;
  for (const DchAttrGroupDefinition& group : definition.application.groups) {
    uint32_t handle = 0;
    if (dp_online(&status, &handle, definition.application.name.c_str(), group.name.c_str(),
                  definition.source.c_str()) != 0) {
      std::fprintf(stderr, "dp_online of %s failed, status %d\n", group.name.c_str(), status);
      return 1;
    }
    handles[group.name] = handle;
    std::printf("online %s %u\n", group.name.c_str(), handle);
  }
  std::fflush(stdout);

  DchWait* actions = nullptr;
  std::thread actionThread;
  if (actionType != 0) {
    actions = dp_waitForActionInitialize(static_cast<uint16_t>(actionType),
                                         definition.source.c_str(), &status);
    if (actions == nullptr) {
      std::fprintf(stderr, "dp_waitForAction failed, status %d\n", status);
    } else {
      std::printf("waiting for actions %d\n", actionType);
      std::fflush(stdout);
      actionThread = std::thread([actions] {
        DchAction action;
        while (dp_waitForAction(actions, &action, -1) == 0) {
          std::printf("action %d %s %s\n", action.actionID, action.name.c_str(),
                      action.parameters.c_str());
          std::fflush(stdout);
          int resultStatus = 0;
          dp_provideActionResults(&resultStatus, action.actionID, 0, "done");
        }
      });
    }
  }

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
    std::vector<std::string> parts = split(line, '|');
    auto handle = handles.find(parts[0]);
    if (handle == handles.end()) {
      std::fprintf(stderr, "unknown group <%s>\n", parts[0].c_str());
      exitCode = 1;
      continue;
    }
    std::vector<uint8_t> row;
    if (!buildRow(definition.attributes[parts[0]], {parts.begin() + 1, parts.end()}, &row,
                  &error)) {
      std::fprintf(stderr, "row <%s>: %s\n", line.c_str(), error.c_str());
      exitCode = 1;
      continue;
    }
    dp_actionData(&status, handle->second, dch::kControlData, row, 1, 0);
    std::printf("sent %s %d\n", parts[0].c_str(), status);
    std::fflush(stdout);
    if (status != 0) exitCode = 1;
  }
  if (actions != nullptr) {
    dchWaitCancel(actions);
    actionThread.join();
    dchWaitDestroy(actions);
  }
  for (const auto& [group, handle] : handles) dp_offline(&status, handle);
  dp_unregister(&status, definition.application.name.c_str());
  DCH_api_destroy();
  std::printf("done\n");
  return exitCode;
}
