// A small collector for tests and for trying brokal by hand: it starts brokal as its child with
// two pipes, sends the table definitions and a start request, answers every sample with rows
// from a file, and sends a stop request when its own input has a line "stop" or ends.
//
//   brokal_collector BROKAL DEFINITIONS ROWS [BROKAL-ARGUMENT...]
//
// DEFINITIONS, one item per line ("#" starts a comment):
//   product CODE                 (sent in the start request)
//   affinity TEXT
//   table NAME
//   column NAME int|char SIZE    (a column of the last table)
// ROWS, one row per line: TABLE|value|value|... in the order of the table's columns; int values
// are decimal numbers, char values are padded with blanks to the column size. Every sample of a
// table gets all its rows, one per exchange, then an empty row.
//
// Prints "brokal PID" once brokal runs and "acknowledged ID" for each acknowledgement; when
// brokal has ended, prints "brokal exit STATUS" and exits with that status.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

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

#include "adapter/messages.h"
#include "adapter/transport.h"

extern char** environ;

namespace {

using brokal::ColumnDefMessage;
using brokal::TableDefMessage;

struct Definitions {
  std::string product;
  std::string affinity;
  std::vector<TableDefMessage> tables;
};

bool readDefinitions(const char* path, Definitions* out) {
  std::ifstream in(path);
  if (!in) return false;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream words(line);
    std::string item;
    words >> item;
    if (item == "product") {
      words >> out->product;
    } else if (item == "affinity") {
      words >> out->affinity;
    } else if (item == "table") {
      std::string name;
      words >> name;
      out->tables.emplace_back(name.c_str());
    } else if (item == "column" && !out->tables.empty()) {
      std::string name, type;
      unsigned size = 0;
      words >> name >> type >> size;
      out->tables.back().addColumn(ColumnDefMessage(type == "int" ? 1 : 0, name, size, ""));
    } else {
      std::fprintf(stderr, "brokal_collector: line not understood: %s\n", line.c_str());
      return false;
    }
  }
  return true;
}

// Rows by table name, encoded in each table's layout.
std::map<std::string, std::vector<std::string>> readRows(const char* path, const Definitions& definitions) {
  std::map<std::string, std::vector<std::string>> rows;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::vector<std::string> fields;
    std::string field;
    std::istringstream parts(line);
    while (std::getline(parts, field, '|')) fields.push_back(field);
    if (fields.empty()) continue;
    for (const TableDefMessage& table : definitions.tables) {
      if (table.name() != fields[0]) continue;
      std::string row;
      for (size_t i = 0; i < table.columns().size(); ++i) {
        const ColumnDefMessage& column = table.columns()[i];
        std::string value = i + 1 < fields.size() ? fields[i + 1] : "";
        if (column.isInteger()) {
          auto number = static_cast<uint32_t>(std::strtol(value.c_str(), nullptr, 10));
          std::string bytes(column.size, '\0');
          for (size_t b = 0; b < 4 && b < bytes.size(); ++b) bytes[b] = static_cast<char>(number >> (8 * b));
          row += bytes;
        } else {
          value.resize(column.size, ' ');
          row += value;
        }
      }
      // A row given with a trailing "|<" is sent short by one byte, "|>" long by two (for tests).
      if (line.size() >= 2 && line.compare(line.size() - 2, 2, "|<") == 0 && !row.empty()) row.pop_back();
      if (line.size() >= 2 && line.compare(line.size() - 2, 2, "|>") == 0) row += "XY";
      rows[table.name()].push_back(row);
    }
  }
  return rows;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: brokal_collector BROKAL DEFINITIONS ROWS [BROKAL-ARGUMENT...]\n");
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  Definitions definitions;
  if (!readDefinitions(argv[2], &definitions)) return 2;
  auto rows = readRows(argv[3], definitions);

  int toChild[2], fromChild[2];
  if (pipe2(toChild, O_CLOEXEC) != 0 || pipe2(fromChild, O_CLOEXEC) != 0) return 2;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, toChild[0], 0);
  posix_spawn_file_actions_adddup2(&actions, fromChild[1], 2);
  std::vector<char*> arguments = {argv[1]};
  for (int i = 4; i < argc; ++i) arguments.push_back(argv[i]);
  arguments.push_back(nullptr);
  pid_t child = 0;
  if (posix_spawn(&child, argv[1], &actions, nullptr, arguments.data(), environ) != 0) {
    std::fprintf(stderr, "brokal_collector: cannot start %s\n", argv[1]);
    return 2;
  }
  posix_spawn_file_actions_destroy(&actions);
  close(toChild[0]);
  close(fromChild[1]);
  std::printf("brokal %d\n", static_cast<int>(child));
  std::fflush(stdout);

  brokal::PipeEndpoint endpoint(fromChild[0], toChild[1]);
  endpoint.open();
  std::mutex sendMutex;
  uint32_t nextId = 0;
  auto sendRequest = [&](brokal::IpcMessage& message) {
    auto [bytes, count] = message.serialize();
    brokal::RawMessage frame;
    frame.setPayload(bytes, static_cast<int32_t>(count));
    std::lock_guard<std::mutex> hold(sendMutex);
    frame.messageId = ++nextId;
    endpoint.send(frame);
  };

  try {
    for (TableDefMessage& table : definitions.tables) sendRequest(table);
    brokal::AgentControlMessage start(brokal::kStartType,
                                      brokal::AgentInfoMessage(definitions.product.c_str(),
                                                               definitions.affinity.c_str(), "", ""));
    sendRequest(start);
  } catch (const genipc::EndpointException& failure) {
    std::fprintf(stderr, "brokal_collector: %s\n", failure.what());
  }

  // The stop request goes out when our own input says so or ends.
  std::thread stopper([&] {
    std::string line;
    while (std::getline(std::cin, line) && line != "stop") {
    }
    brokal::AgentControlMessage stop(brokal::kStopType, brokal::AgentInfoMessage());
    try {
      sendRequest(stop);
    } catch (const genipc::EndpointException&) {
    }
  });
  stopper.detach();

  // Where each table's sample stands: the index of the next row.
  std::map<std::string, size_t> position;
  try {
    for (;;) {
      std::unique_ptr<brokal::RawMessage> frame = endpoint.receive();
      if (frame->isReply()) {
        std::printf("acknowledged %u\n", frame->inReplyTo);
        std::fflush(stdout);
        continue;
      }
      brokal::SampleMessage sample;
      if (!sample.deserialize(frame->data(), frame->payload.size())) continue;
      const auto& tableRows = rows[sample.tableName];
      size_t& next = position[sample.tableName];
      if (next < tableRows.size()) {
        sample.setRow(tableRows[next].data(), tableRows[next].size());
        ++next;
      } else {
        sample.setRow(nullptr, 0);
        next = 0;
      }
      auto [bytes, count] = sample.serialize();
      brokal::RawMessage reply;
      reply.setPayload(bytes, static_cast<int32_t>(count));
      reply.inReplyTo = frame->messageId;
      std::lock_guard<std::mutex> hold(sendMutex);
      endpoint.send(reply);
    }
  } catch (const genipc::EndpointException&) {
    // brokal closed its output: it is ending.
  }
  int status = 0;
  waitpid(child, &status, 0);
  int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  std::printf("brokal exit %d\n", code);
  std::fflush(stdout);
  _exit(code);  // the stopper thread may still wait for input
}
