// generateFiles for 256 groups of 64 columns against a baseline that writes the same bytes to the
// same number of files with the same flushes (temporary file, fsync, rename each). The goal:
// generateFiles within 2x of the baseline.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "agent/core/definition_files.h"
#include "platform/agentutil/atomic_file.h"

namespace fs = std::filesystem;

namespace {

// Times generateFiles against plain writes of its finished texts. Each benchmark builds its own
// Application before its timed loop: 256 groups of 64 columns, a checksum entry per group, one
// long help text and a temporary directory named after the process. The baseline renders all texts
// with DefinitionFileWriter and formatWorkFile before timing, so its loop holds only file
// replacement, while the other loop also pays for making the text. The destructor removes the
// directory, so the next benchmark starts with an empty one.
struct Application {
  udl::ApplicationFiles app;
  std::vector<udl::GroupFiles> groups;
  std::vector<udl::checksumInfo> sums;
  fs::path dir;

  Application() {
    app.applName = "BENCHAPP";
    app.applKey = "BEN";
    app.RR = "01";
    app.cvrm = app.lvrm = "06.01.00";
    app.timeStamp = app.odiTime = "1261218000000000";
    app.affinity = "%VLN.BENCH 000000";
    app.affinityName = "bench";
    app.helpInfo = "Bench application";
    for (int g = 0; g < 256; ++g) {
      udl::GroupFiles group;
      group.attrGroup = "Group" + std::to_string(g);
      group.tableName = "BENT" + std::to_string(g);
      app.helpInfo += "," + group.attrGroup + ",help";
      for (int c = 0; c < 64; ++c) {
        attrInfo_t col;
        col.attrName = c == 0 ? "Node_Name" : "Attribute_" + std::to_string(c);
        col.columnName = c == 0 ? "ORIGINNODE" : "XO" + std::to_string(c);
        col.type = c % 3 == 1 ? kAttrTypeInteger : kAttrTypeString;
        // Text lengths run from 8 to 47: column 2 gets 8 + 2 = 10 and the image "S10", while
        // column 1 (1 % 3 == 1) is an integer of length 4 with "I4".
        col.length = col.type == kAttrTypeInteger ? 4 : static_cast<int16_t>(8 + c % 40);
        col.typeImage = col.type == kAttrTypeInteger ? "I4" : "S" + std::to_string(col.length);
        col.offset = static_cast<int16_t>(c * 40);
        group.columns.push_back(col);
        app.helpInfo += "," + col.attrName + ",attribute help,,";
      }
      app.helpInfo += ":";
      groups.push_back(std::move(group));
      udl::checksumInfo sum;
      // The name is read from groups.back() because group was moved from just above.
      sum.attrGroup = groups.back().attrGroup;
      sum.attrInfo = "P," + sum.attrGroup + ",Attribute,2,8:";
      sums.push_back(sum);
    }
    app.helpInfo += ";";
    dir = fs::temp_directory_path() / ("definition_files_bench_" + std::to_string(::getpid()));
    // Creates dir as well, as the parent of attrlib.
    fs::create_directories(dir / "attrlib");
  }
  ~Application() { fs::remove_all(dir); }
};

void BM_GenerateFiles(benchmark::State& state) {
  Application a;
  for (auto _ : state) {
    udl::GenerateResult r = udl::generateFiles(a.app, a.groups, a.sums, a.dir.string(),
                                               "zoxawBEN", (a.dir / "attrlib").c_str());
    if (r.status != 0) state.SkipWithError("generateFiles failed");
  }
}
BENCHMARK(BM_GenerateFiles)->Unit(benchmark::kMillisecond);

// The same bytes, the same five files, the same flush and rename per file.
void BM_WriteSameBytes(benchmark::State& state) {
  Application a;
  udl::DefinitionFileWriter w(a.app);
  for (size_t k = 0; k < a.groups.size(); ++k) w.addGroup(a.groups[k], static_cast<int>(k + 1), a.groups);
  std::string work = udl::formatWorkFile(a.sums, a.app.cvrm, a.app.helpInfo);
  // The array holds pointers into w and work, so both must outlive the loop. The atr text appears
  // twice, once in dir and once in attrlib.
  const std::pair<fs::path, const std::string*> files[] = {
      {a.dir / "BENCAT01", &w.cat()},          {a.dir / "BENATR01", &w.atr()},
      {a.dir / "BENODI01", &w.odi()},          {a.dir / "attrlib" / "BENATR01", &w.atr()},
      {a.dir / "zoxawBEN", &work}};
  for (auto _ : state) {
    for (const auto& [path, text] : files)
      if (!zox::replaceFileAtomically(path.string(), *text)) state.SkipWithError("write failed");
  }
}
BENCHMARK(BM_WriteSameBytes)->Unit(benchmark::kMillisecond);

}  // namespace
