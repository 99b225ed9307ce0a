#include "history/rolvex.h"

#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>

#include "history/attribute_names.h"
#include "history/history_columns.h"
#include "history/line_reader.h"
#include "platform/fileaccess/checked_open.h"

namespace history {

const char* const kRolvexUsage =
    "USAGE : rolvex [-h] [-g] [-d delimitor] [-m meta-file] [-r rename-source-file-to] "
    "[-o output-file] {-s source-file | source-file} \n";

namespace {

constexpr int kRenameAttempts = 3;
constexpr std::chrono::seconds kRenamePause{2};

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

struct Settings {
  std::string source, meta, rename, output;
  std::string delimiter = "\t";
  bool header = false;
  bool keepGroup = false;
};

std::string Lower(const char* word) {
  std::string text(word);
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

int Usage(std::FILE* out) {
  std::fputs(kRolvexUsage, out);
  return 1;
}

// Parses the command line into `settings`; 0, or the exit code of a refused command line.
int ParseCommandLine(int argc, const char* const argv[], Settings* settings, std::FILE* out) {
  if (argc < 2) return Usage(out);
  for (int i = 1; i < argc; ++i) {
    const std::string word = Lower(argv[i]);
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

  const bool outputExisted = Exists(settings.output);
  File output(fileaccess::openWritableStream(settings.output, true));
  if (output == nullptr) {
    std::fprintf(out, "Open failed for destn. file\n");
    return 1;
  }
  if (OutputIsAnInput(output.get(), settings)) {
    output.reset();
    if (!outputExisted) std::remove(settings.output.c_str());
    std::fprintf(out, "%s : Destination file is the source file, its rename target or the meta file\n",
                 settings.output.c_str());
    std::fprintf(out, "Open failed for destn. file\n");
    return 1;
  }
  // A source that is there but no regular file (a FIFO, a directory) is refused before it is
  // moved over an earlier rename target. A missing one is left to the rename, which retries.
  fileaccess::FileDescriptor sourceCheck;
  if (int error = fileaccess::openChecked(settings.source, fileaccess::Kind::kRegularFile, &sourceCheck);
      error != 0 && error != ENOENT) {
    std::fprintf(out, "Open failed for source file : %s\n", settings.source.c_str());
    return 1;
  }
  sourceCheck.reset();
  if (!MoveSourceAside(settings, context.clock, out)) return 1;
  File source(fileaccess::openReadableStream(settings.rename));
  if (source == nullptr) {
    std::fprintf(out, "Open failed for source file : %s\n", settings.rename.c_str());
    return 1;
  }

  RecordFormatter formatter(meta, settings.delimiter);
  if (settings.header) {
    std::string header;
    formatter.AppendHeader(settings.keepGroup, &header);
    if (std::fwrite(header.data(), 1, header.size(), output.get()) != header.size()) {
      std::fprintf(out, "Write failed for destn. file\n");
      return 1;
    }
  }
  switch (ConvertRecords(source.get(), output.get(), formatter)) {
    case 0:
      break;
    case 1:
      std::fprintf(out, "Read failed for source file : %s\n", settings.rename.c_str());
      return 1;
    default:
      std::fprintf(out, "Write failed for destn. file\n");
      return 1;
  }
  if (std::fclose(output.release()) != 0) {
    std::fprintf(out, "Write failed for destn. file\n");
    return 1;
  }
  return 0;
}

}  // namespace history
