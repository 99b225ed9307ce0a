// lobrad's console: the start, the command loop, the command table with its help, the entry
// arguments and the reading of standard input.
#include <poll.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "broker/lobrad.h"
#include "platform/base/base.h"
#include "platform/fileaccess/case_names.h"
#include "platform/rpc/lb.h"

namespace lobrad {

namespace {

// Reads one line at a time, splits it into words and runs the handler of the first command table
// row that the first word abbreviates. The handlers share one Session that outlives the commands,
// while each line gets a fresh Context. brkad_init prepares that Session's brokers and UUIDs,
// which the loop in run_test then works on. Entry commands pass through process_register_parms,
// which copies checked arguments into the Session before any broker is called. Dialogues elsewhere
// read their answers through the same readLine as the loop.
constexpr const char* kUnit = "lobrad";

[[noreturn]] void tty_do_quit() {
  std::printf("bye.\n");
  std::exit(0);
}

void tty_do_quit_handler(Session&, Context&) { tty_do_quit(); }
void tty_do_nil(Session&, Context&) {}
void tty_do_nogood(Session&, Context& context) {
  std::printf("Unknown command: %s\n", context.words.empty() ? "" : context.words[0].c_str());
}
// Declared ahead because kTable names both functions, while their bodies read kTable.
void tty_do_help(Session& session, Context& context);
void help_all(Session& session, Context& context);
void help_register(Session&, Context&) { std::printf("%s", kH1); }
void help_garbage_collect(Session&, Context&) { std::printf("%s", kH2); }
void help_unregister(Session&, Context&) { std::printf("%s", kH3); }
void help_set_broker(Session&, Context&) { std::printf("%s", kH4); }
void help_set_timeout(Session&, Context&) { std::printf("%s", kH5); }
void help_use_broker(Session&, Context&) { std::printf("%s", kH6); }
void help_lookup(Session&, Context&) { std::printf("%s", kH7); }
void help_quit(Session&, Context&) { std::printf("%s", kH8); }
void help_help(Session&, Context&) { std::printf("%s", kH9); }

struct Row {
  const char* name;
  Handler handler;
  Handler help;
  int minimum;
};
// Searched in order: the first row that the typed word abbreviates with at least its minimum wins.
constexpr Row kTable[] = {
    {"add", tty_do_register, help_register, 1},
    {"clean", tty_do_garbage_collect, help_garbage_collect, 1},
    {"delete", tty_do_unregister, help_unregister, 1},
    {"register", tty_do_register, help_register, 1},
    {"unregister", tty_do_unregister, help_unregister, 1},
    {"set_broker", tty_do_set_broker, help_set_broker, 1},
    {"set_timeout", tty_do_set_timeout, help_set_timeout, 4},
    {"use_broker", tty_do_use_broker, help_use_broker, 2},
    {"lookup", tty_do_lookup, help_lookup, 1},
    {"exit", tty_do_quit_handler, help_quit, 1},
    {"quit", tty_do_quit_handler, help_quit, 1},
    {"help", tty_do_help, help_help, 1},
    {"?", tty_do_help, help_help, 1},
    {"", tty_do_nil, tty_do_nil, 0},
    {"garbage_collect", tty_do_garbage_collect, help_garbage_collect, 1},
    {"gc", tty_do_garbage_collect, help_garbage_collect, 2},
    {"*", tty_do_nogood, help_all, 1},
};
// The help listing and help_all run over this many rows by index, so a row added before the empty
// name must raise it. It must stay short of the "*" row, whose help is help_all itself and would
// recurse without end.
constexpr size_t kListed = 13;  // the rows before the empty name

// Order settles ambiguous words: "u" finds unregister before use_broker, which needs "us", and
// "set_" finds set_broker, so set_timeout is reached from "set_t" on. Kind 1 yields the command,
// any other kind its help.
Handler get_op(const std::string& word, int kind) {
  const std::string copy = fileaccess::lowerCase(word.substr(0, 256));
  for (const Row& row : kTable) {
    if (ZOBM0_MatchCommand(row.name, copy.c_str(), row.minimum)) return kind == 1 ? row.handler : row.help;
  }
  return tty_do_nogood;
}

void help_all(Session& session, Context& context) {
  for (size_t i = 0; i < kListed; ++i) kTable[i].help(session, context);
}

void tty_do_help(Session& session, Context& context) {
  if (context.count < 2) {
    std::printf("Known commands are:");
    for (size_t i = 0; i < kListed; ++i) {
      if (i % 4 == 0) std::printf("\n\t");
      std::string shown = kTable[i].name;
      size_t minimum = static_cast<size_t>(kTable[i].minimum);
      // The part that may be left out goes in brackets: set_timeout with minimum 4 shows as
      // "set_[timeout]", while "?" is no longer than its minimum and stays bare.
      if (shown.size() > minimum) shown = shown.substr(0, minimum) + "[" + shown.substr(minimum) + "]";
      std::printf("%-15.15s ", shown.c_str());
    }
    std::printf("\n");
    return;
  }
  std::vector<std::string> arguments(context.words.begin() + 1, context.words.end());
  for (const std::string& argument : arguments) {
    // Each argument gets a Context of its own with the argument as word 0, because an unknown one
    // resolves to tty_do_nogood, which prints that word.
    Context one;
    one.line = argument;
    one.words = {argument};
    one.count = 1;
    get_op(argument, 2)(session, one);
  }
}

}  // namespace

void brkad_init(Session& session) {
  ZOBL0_LlbInfo info{};
  session.localBrokerLength = kSocketAddressMax;
  // The length is checked before the copy so that it cannot overrun the session's address. The
  // second copy, thisHostBroker, stays as the reference against which do_set_broker later compares
  // a newly chosen local broker.
  if (ZOBL0_LocateLLB(&info, 0, 0, 0, 1) == 0 && info.address && info.length <= kSocketAddressMax) {
    std::memcpy(&session.localBroker, info.address, info.length);
    session.localBrokerLength = info.length;
    session.thisHostBroker = session.localBroker;
    session.thisHostBrokerLength = info.length;
  }
  session.object = session.type = session.interfaceId = uuid__nil;
  lb__use_short_timeouts(session.shortTimeouts ? 1 : 0);
}

// Leaves only through tty_do_quit, so the end of input acts like "quit" and exits with status 0. A
// line without words runs the empty handler.
[[noreturn]] void run_test(Session& session) {
  for (;;) {
    do_prompt(session, "do_vozur:\n");
    Context context;
    if (!readLine(stdin, &context.line)) tty_do_quit();
    ZOBM0_ArgsGet(context.line, &context.count, &context.words);
    Handler handler = context.count == 0 ? tty_do_nil : get_op(context.words[0], 1);
    handler(session, context);
  }
}

void statusPrint(uint32_t status, int line) { ZOBR0_StatusPrint(kUnit, line, status); }

void do_prompt(const Session& session, const char* text) {
  if (session.promptOn) std::printf("%s", text);
}

// The newline is dropped but a carriage return is kept. Output is flushed first so that a question
// without a line feed is visible before the read blocks.
bool readLine(std::FILE* in, std::string* line) {
  std::fflush(stdout);
  line->clear();
  int failures = 0;
  for (;;) {
    int c = std::getc(in);
    if (c == EOF) {
      // At a true end, an unterminated last line is still delivered; the following call finds
      // nothing and returns false.
      if (!std::ferror(in) || std::feof(in)) return !line->empty();
      int error = errno;
      std::clearerr(in);
      if (error == EINTR) continue;
      if (error == EAGAIN || error == EWOULDBLOCK) {
        // Input that is not ready yet is waited for, as a blocking read would.
        pollfd ready{fileno(in), POLLIN, 0};
        ::poll(&ready, 1, -1);
        continue;
      }
      // An error that persists (standard input a directory, a device gone) ends the input.
      if (++failures == kReadAttempts) {
        std::printf("Standard input cannot be read: %s\n", std::strerror(error));
        return false;
      }
      continue;
    }
    // Only failures in a row count towards kReadAttempts, since any byte read starts the count
    // again.
    failures = 0;
    if (c == '\n') return true;
    line->push_back(static_cast<char>(c));
  }
}

// Returns false with the session untouched when the arguments are in error, so callers must not go
// on. Unknown options are only reported and the command still runs.
bool process_register_parms(Session& session, const Context& context, EntryCommand command) {
  std::string previous[3] = {session.objectText, session.typeText, session.interfaceText};
  EntryArguments args = parseEntryArguments(context.words, command, previous);
  if (!args.error.empty()) {
    std::printf("%s - command not executed\n", args.error.c_str());
    return false;
  }
  for (const std::string& word : args.unknownOptions) std::printf("\tUnknown option '%s'\n", word.c_str());
  session.objectText = args.texts[0];
  session.typeText = args.texts[1];
  session.interfaceText = args.texts[2];
  session.object = args.uuids[0];
  session.type = args.uuids[1];
  session.interfaceId = args.uuids[2];
  session.location = args.location;
  // Only register replaces the annotation and flags; lookup, clean and unregister leave the
  // earlier values in the session.
  if (command == EntryCommand::kRegister) {
    std::memcpy(session.annotation, args.annotation, sizeof session.annotation);
    session.flags = args.flags;
  }
  return true;
}

}  // namespace lobrad
