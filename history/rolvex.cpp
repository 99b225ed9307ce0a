#include "history/rolvex.h"

#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <sstream>
#include <string>

#include "history/attribute_names.h"
#include "history/history_columns.h"
#include "history/line_reader.h"
#include "platform/agentutil/atomic_file.h"
#include "platform/fileaccess/case_names.h"
#include "platform/fileaccess/checked_open.h"

namespace history {

const char* const kRolvexUsage =
    "USAGE : rolvex [-h] [-g] [-d delimitor] [-m meta-file] [-r rename-source-file-to] "
    "[-o output-file] {-s source-file | source-file} \n";

namespace {

constexpr int kRenameAttempts = 3;
constexpr std::chrono::seconds kRenamePause{2};

using File = fileaccess::Stream;

struct Settings {
  std::string source, meta, rename, output;
  std::string delimiter = "\t";
  bool header = false;
  bool keepGroup = false;
};

int Usage(std::FILE* out) {
  std::fputs(kRolvexUsage, out);
  return 1;
}

// Parses the command line into `settings`; 0, or the exit code of a refused command line.
int ParseCommandLine(int argc, const char* const argv[], Settings* settings, std::FILE* out) {
  if (argc < 2) return Usage(out);
  for (int i = 1; i < argc; ++i) {
    const std::string word = fileaccess::lowerCase(argv[i]);
    std::string* path = nullptr;
    if (word == "-s") path = &settings->source;
    else if (word == "-m") path = &settings->meta;
    else if (word == "-r") path = &settings->rename;
    else if (word == "-o") path = &settings->output;
    if (path != nullptr || word == "-d") {
      if (i + 1 >= argc) return Usage(out);
      const char* value = argv[++i];
      if (path == nullptr) {
        if (std::strlen(value) > kMaxDelimiter) {
          std::fprintf(out, "%s : Delimitor is too long\n", value);
          return 1;
        }
        settings->delimiter = value;
      } else {
        if (std::strlen(value) > kMaxPath) {
          std::fprintf(out, "%s : Path name too long\n", value);
          return 1;
        }
        *path = value;
      }
    } else if (word == "-h") {
      settings->header = true;
    } else if (word == "-g") {
      settings->keepGroup = true;
    } else if (!word.empty() && word[0] == '-') {
      std::fprintf(out, "Unknown option:%s\n", argv[i]);
      return Usage(out);
    } else {
      if (argc - i - 1 > 1) return Usage(out);
      if (std::strlen(argv[i]) > kMaxPath) {
        std::fprintf(out, "%s : Path name is too long\n", argv[i]);
        return 1;
      }
      settings->source = argv[i];
    }
  }
  if (settings->source.empty()) return Usage(out);
  return 0;
}

// Fills the names that no option gave from the source; 0, or 1 for a name that grew too long.
int FillDefaults(Settings* settings, zox::Clock& clock, std::FILE* out) {
  const std::time_t now = static_cast<std::time_t>(clock.wallSeconds());
  std::tm local{};
  localtime_r(&now, &local);
  char day[8];
  std::strftime(day, sizeof day, "%j", &local);
  struct Default {
    std::string* name;
    std::string suffix;
  } defaults[] = {{&settings->meta, ".hdr"}, {&settings->rename, ".old"},
                  {&settings->output, std::string(".") + day}};
  for (Default& d : defaults) {
    if (!d.name->empty()) continue;
    *d.name = settings->source + d.suffix;
    if (d.name->size() > kMaxPath) {
      std::fprintf(out, "%s : Path name too long\n", d.name->c_str());
      return 1;
    }
  }
  return 0;
}

bool Exists(const std::string& path) {
  struct stat status {};
  return ::lstat(path.c_str(), &status) == 0;
}

// True when the open output is one of the files the run reads or moves, under any spelling of
// its path: lines appended to the source or the meta-file would be read back as records or as
// the column list, and lines written to the rename target would go to a file that the rename
// unlinks.
bool OutputIsAnInput(std::FILE* output, const Settings& settings) {
  struct stat opened {};
  if (::fstat(fileno(output), &opened) != 0) return false;
  for (const std::string* path : {&settings.source, &settings.rename, &settings.meta}) {
    struct stat named {};
    if (::stat(path->c_str(), &named) == 0 && opened.st_dev == named.st_dev &&
        opened.st_ino == named.st_ino) {
      return true;
    }
  }
  return false;
}

// Moves the source to the rename target; false after the last failed attempt.
bool MoveSourceAside(const Settings& settings, zox::Clock& clock, std::FILE* out) {
  if (Exists(settings.rename)) {
    std::fprintf(out, "Found an earlier version of %s\n", settings.rename.c_str());
    std::fprintf(out, "%s will be replaced with new %s\n", settings.rename.c_str(),
                 settings.source.c_str());
  }
  for (int attempt = 1;; ++attempt) {
    // rename replaces an earlier target in one step, so a failed move never loses it.
    if (std::rename(settings.source.c_str(), settings.rename.c_str()) == 0) break;
    if (attempt == kRenameAttempts) {
      std::fprintf(out, "Rename operation failed. Aborting...\n");
      return false;
    }
    std::fprintf(out, "Rename operation failed: Will retry in 2 seconds\n");
    std::fflush(out);
    clock.sleepFor(kRenamePause);
  }
  std::fprintf(out, "Rename succeeded : %s being renamed to %s\n", settings.source.c_str(),
               settings.rename.c_str());
  return true;
}

// The record of a conversion under way, "<rename target>.pending": the moved source (device and
// inode) and the output with its length before the run. While it names the file under the rename
// target, that file's rows have not all reached the output: they are converted first by the next
// run, into that output cut back to its length, and the file is never replaced before.
struct Pending {
  dev_t sourceDevice = 0;
  ino_t sourceInode = 0;
  off_t offset = 0;
  std::string output;
};

std::string PendingPath(const Settings& settings) { return settings.rename + ".pending"; }

bool WritePending(const Settings& settings, const Pending& pending) {
  std::ostringstream text;
  text << "source " << pending.sourceDevice << " " << pending.sourceInode << "\noffset " << pending.offset
       << "\noutput " << pending.output;
  return zox::replaceFileAtomically(PendingPath(settings), text.str(), 0600);
}

// The record of an earlier run whose source is still under the rename target; false when there is
// none, or when it is stale (the run ended before it moved the source) and has been removed.
bool ReadPending(const Settings& settings, Pending* pending) {
  std::string text;
  if (fileaccess::readBoundedFile(PendingPath(settings), 4 * kMaxPath, &text) != 0) return false;
  std::istringstream in(text);
  std::string word;
  bool whole = static_cast<bool>(in >> word) && word == "source" &&
               static_cast<bool>(in >> pending->sourceDevice >> pending->sourceInode >> word) &&
               word == "offset" && static_cast<bool>(in >> pending->offset >> word) && word == "output" &&
               in.get() == ' ' && std::getline(in, pending->output) && !pending->output.empty();
  struct stat moved {};
  if (!whole || ::lstat(settings.rename.c_str(), &moved) != 0 || moved.st_dev != pending->sourceDevice ||
      moved.st_ino != pending->sourceInode) {
    ::unlink(PendingPath(settings).c_str());
    return false;
  }
  return true;
}

// The output, open for appending and locked for this run; null after its message when it cannot
// be opened, is one of the run's inputs, or another run holds it.
File OpenOutput(const std::string& path, const Settings& settings, std::FILE* out) {
  const bool existed = Exists(path);
  File output(fileaccess::openWritableStream(path, true));
  if (output == nullptr) {
    std::fprintf(out, "Open failed for destn. file\n");
    return nullptr;
  }
  if (OutputIsAnInput(output.get(), settings)) {
    output.reset();
    if (!existed) std::remove(path.c_str());
    std::fprintf(out, "%s : Destination file is the source file, its rename target or the meta file\n",
                 path.c_str());
    std::fprintf(out, "Open failed for destn. file\n");
    return nullptr;
  }
  // One run at a time appends to an output: the lock goes with the descriptor.
  if (::flock(fileno(output.get()), LOCK_EX | LOCK_NB) != 0) {
    std::fprintf(out, "%s : Destination file is in use by another run\n", path.c_str());
    std::fprintf(out, "Open failed for destn. file\n");
    return nullptr;
  }
  // Each write goes out as it is made: the converter writes whole lines only.
  std::setvbuf(output.get(), nullptr, _IONBF, 0);
  return output;
}

// Appends the header (with -h) and every record of the file under the rename target to `output`,
// which held `offset` bytes before. On any failure the output is cut back to `offset`, so it
// holds whole rows only and a later run can convert the same file again; 0 or the exit code.
int Convert(const Settings& settings, const MetaFile& meta, std::FILE* output, off_t offset,
            std::FILE* out) {
  File source(fileaccess::openReadableStream(settings.rename));
  if (source == nullptr) {
    std::fprintf(out, "Open failed for source file : %s\n", settings.rename.c_str());
    return 1;
  }
  auto failed = [&](const char* message) {
    std::fprintf(out, message, settings.rename.c_str());
    if (::ftruncate(fileno(output), offset) != 0) {
      std::fprintf(out, "%s : Destination file could not be cut back to its earlier rows\n",
                   settings.output.c_str());
    }
    return 1;
  };
  RecordFormatter formatter(meta, settings.delimiter);
  if (settings.header) {
    std::string header;
    formatter.AppendHeader(settings.keepGroup, &header);
    if (std::fwrite(header.data(), 1, header.size(), output) != header.size()) {
      return failed("Write failed for destn. file\n");
    }
  }
  switch (ConvertRecords(source.get(), output, formatter)) {
    case 0:
      break;
    case 1:
      return failed("Read failed for source file : %s\n");
    default:
      return failed("Write failed for destn. file\n");
  }
  if (::fsync(fileno(output)) != 0) return failed("Write failed for destn. file\n");
  return 0;
}

// Converts the rows of an earlier run that did not reach its output; 0, or the exit code.
int FinishPending(const Settings& settings, const MetaFile& meta, const Pending& pending, std::FILE* output,
                  std::FILE* out) {
  std::fprintf(out, "%s holds rows that did not reach %s: converting them first\n", settings.rename.c_str(),
               pending.output.c_str());
  fileaccess::FileDescriptor moved;
  if (fileaccess::openChecked(settings.rename, fileaccess::Kind::kRegularFile, &moved) != 0 ||
      ::flock(moved.get(), LOCK_EX | LOCK_NB) != 0) {
    std::fprintf(out, "%s : Source file is in use by another run\n", settings.rename.c_str());
    return 1;
  }
  File other;
  struct stat opened {};
  struct stat named {};
  if (::fstat(fileno(output), &opened) != 0 || ::stat(pending.output.c_str(), &named) != 0 ||
      opened.st_dev != named.st_dev || opened.st_ino != named.st_ino) {
    other = OpenOutput(pending.output, settings, out);
    if (other == nullptr) return 1;
    output = other.get();
  }
  struct stat now {};
  if (::fstat(fileno(output), &now) != 0) return 1;
  // A torn row of the interrupted run goes; rows before it stay.
  const off_t offset = now.st_size > pending.offset ? pending.offset : now.st_size;
  if (now.st_size > offset && ::ftruncate(fileno(output), offset) != 0) {
    std::fprintf(out, "Write failed for destn. file\n");
    return 1;
  }
  Settings earlier = settings;
  earlier.output = pending.output;
  if (int rc = Convert(earlier, meta, output, offset, out)) return rc;
  ::unlink(PendingPath(settings).c_str());
  return 0;
}

}  // namespace

int RolvexMain(int argc, const char* const argv[], const RolvexContext& context) {
  std::FILE* out = context.out;
  Settings settings;
  if (int rc = ParseCommandLine(argc, argv, &settings, out)) return rc;
  if (int rc = FillDefaults(&settings, context.clock, out)) return rc;

  std::fprintf(out, "Source file is : %s\n", settings.source.c_str());
  std::fprintf(out, "Definition file is : %s\n", settings.meta.c_str());
  std::fprintf(out, "Source file will be renamed to : %s\n", settings.rename.c_str());
  std::fprintf(out, "Destination file is : %s\n", settings.output.c_str());
  std::fprintf(out, "Delimitor set as : %s\n", settings.delimiter.c_str());

  File metaFile(fileaccess::openReadableStream(settings.meta));
  if (metaFile == nullptr) {
    std::fprintf(out, "Open failed for meta file : %s\n", settings.meta.c_str());
    return 1;
  }
  AttributeNameTable names;
  names.Build(context.attrlib, out);
  MetaFile meta;
  if (!ReadMetaFile(metaFile.get(), &names, &meta, out)) {
    std::fprintf(out, "Error parsing the meta-file\n");
    return 1;
  }
  metaFile.reset();

  File output = OpenOutput(settings.output, settings, out);
  if (output == nullptr) return 1;
  // A source that is there but no regular file (a FIFO, a directory) is refused before it is
  // moved over an earlier rename target. A missing one is left to the rename, which retries.
  fileaccess::FileDescriptor sourceCheck;
  if (int error = fileaccess::openChecked(settings.source, fileaccess::Kind::kRegularFile, &sourceCheck);
      error != 0 && error != ENOENT) {
    std::fprintf(out, "Open failed for source file : %s\n", settings.source.c_str());
    return 1;
  }
  // One run at a time moves and converts a source: the lock stays on the file while it is moved.
  if (sourceCheck.get() >= 0 && ::flock(sourceCheck.get(), LOCK_EX | LOCK_NB) != 0) {
    std::fprintf(out, "%s : Source file is in use by another run\n", settings.source.c_str());
    return 1;
  }
  // The file under the rename target is replaced only once its rows are in an output.
  zox::removeLeftoverTemporaries(PendingPath(settings));
  Pending pending;
  if (ReadPending(settings, &pending)) {
    if (int rc = FinishPending(settings, meta, pending, output.get(), out)) return rc;
  }

  struct stat sourceStatus {};
  struct stat outputStatus {};
  if (sourceCheck.get() >= 0 && ::fstat(sourceCheck.get(), &sourceStatus) == 0 &&
      ::fstat(fileno(output.get()), &outputStatus) == 0) {
    pending.sourceDevice = sourceStatus.st_dev;
    pending.sourceInode = sourceStatus.st_ino;
    pending.offset = outputStatus.st_size;
    pending.output = settings.output;
    if (!WritePending(settings, pending)) {
      std::fprintf(out, "%s : cannot be written\n", PendingPath(settings).c_str());
      return 1;
    }
  }
  if (!MoveSourceAside(settings, context.clock, out)) {
    ::unlink(PendingPath(settings).c_str());
    return 1;
  }
  struct stat now {};
  if (::fstat(fileno(output.get()), &now) != 0) return 1;
  if (int rc = Convert(settings, meta, output.get(), now.st_size, out)) return rc;
  ::unlink(PendingPath(settings).c_str());
  if (std::fclose(output.release()) != 0) {
    std::fprintf(out, "Write failed for destn. file\n");
    return 1;
  }
  return 0;
}

}  // namespace history
