/*
 * Exercises configurations in three forms: the objects in memory, the stream text, and the files
 * stored below BRISK_HOME. Most tests parse a short stream, act on the objects, and compare the
 * text the writer makes of them, so parser and writer check each other. The storage tests share a
 * fixture that points the environment at a directory of its own and predicts file names from the
 * host name. Failing input is checked for its side effects too: the target configuration, the
 * output string or the stored file must be as before. The last test catches the trace and looks
 * for passwords in it.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/crypto/cry_values.h"
#include "platform/trace/trace.h"
#include "platform/zem/zem_config.h"
#include "platform/zem/zem_parser.h"
#include "platform/zem/zem_stream.h"
#include "platform/zem/zem_util.h"
#include "platform/zem/zem_writer.h"

namespace {

namespace fs = std::filesystem;
using ZEM::AgentConfig;
using ZEM::ConfigParser;
using ZEM::ConfigSection;
using ZEM::ConfigWriter;
using ZEM::String;

// Uses EXPECT because the ASSERT macros return without a value and cannot stand in a function that
// returns one. After a failure the text is still returned and compared by the caller.
std::string streamOf(const AgentConfig& config, bool full = false) {
  String stream;
  EXPECT_TRUE(ConfigWriter(full).writeStream(&config, stream));
  return stream.toUtf8();
}

AgentConfig parsed(const std::string& text) {
  AgentConfig config;
  std::string error;
  EXPECT_TRUE(ConfigParser::parseConfigFromBytes(text, &config, &error)) << error << "\n" << text;
  return config;
}

// Relies on getEntryValue leaving the value alone when the entry is absent: a missing instance,
// section or entry gives "<absent>", while an entry with an empty value gives "".
String entry(AgentConfig& config, const char* instance, const char* section, const char* key) {
  String value("<absent>");
  ZEM::InstanceConfig* found = config.getInstance(instance);
  ConfigSection* in = found ? found->findSection(section) : nullptr;
  if (in) in->getEntryValue(key, value);
  return value;
}

TEST(ZemStream, RoundTripOfModels) {
  // Each stream is written exactly as the writer puts it out, because the comparison is byte for
  // byte. The empty instance, for example, needs its INSTANCE= line here, although the parser also
  // accepts a section without one.
  struct Model {
    const char* what;
    const char* stream;
  } models[] = {
      {"empty values and = in values",
       "INSTANCE=\n[basic]\nHost=\nPort=1918\nFilter=a=b==c\nSpaced= lead and trail \n"},
      {"several instances",
       "INSTANCE=inst1\n[db]\nName=one\nINSTANCE=inst2\n[db]\nName=two\n[other]\nx=y\n"},
      {"the empty instance beside named ones", "INSTANCE=\n[basic]\na=1\nINSTANCE=i\n[s]\nb=2\n"},
      {"start-up section",
       "INSTANCE=i\n[_WIN32_STARTUP_]\nUsername=LocalSystem\nLocalSystem=1\nInteractWithDesktop=0\n"},
      {"instance and section without entries", "INSTANCE=lonely\nINSTANCE=x\n[empty]\n"},
      {"passwords in both forms", "INSTANCE=i\n[s]\nP1={DES:none:a}QUJD\nP2={AES256:keyfile:a}QUJD\n"},
      {"unicode", "INSTANCE=ünï\n[sëction]\nkéy=välue ✓\n"},
      {"nothing", ""},
  };
  for (const Model& model : models) {
    AgentConfig config = parsed(model.stream);
    EXPECT_EQ(streamOf(config), model.stream) << model.what;
    // The full form must carry the same content: it is written, read back and written again in the
    // plain form.
    EXPECT_EQ(streamOf(parsed(streamOf(config, true)), false), model.stream) << model.what;
    bool full = false;
    AgentConfig again;
    std::string error;
    // parseStream also tells whether the stream was marked as full, which the plain text cannot
    // show.
    ASSERT_TRUE(ZEM::parseStream(streamOf(config, true), &again, &error, &full)) << model.what;
    EXPECT_TRUE(full) << model.what;
  }
}

TEST(ZemStream, DocumentedReadings) {
  // Mixes both line endings with empty and blank lines, which are skipped. The first [basic] has
  // no INSTANCE line before it, so the names are the empty one and "i", and k takes 1 and then 2.
  AgentConfig config = parsed("FULL_CONFIG\r\n[basic]\r\nk=1\r\n\r\n  \nk=2\nINSTANCE=i\n[s]\nx=\n[s]\ny=3\n");
  EXPECT_EQ(config.getInstanceNames().getSize(), 2);
  EXPECT_EQ(entry(config, "", "basic", "k"), String("2")) << "a section before any instance "
                                                             "belongs to the empty instance; the "
                                                             "last of a key twice wins";
  EXPECT_EQ(entry(config, "i", "s", "x"), String(""));
  EXPECT_EQ(entry(config, "i", "s", "y"), String("3")) << "a section named again continues";
  EXPECT_EQ(config.getInstance("i")->getNumSections(), 1);
  EXPECT_EQ(parsed("INSTANCE=a\n[s]\nk=v").getInstance("a")->getNumSections(), 1)
      << "no line end after the last line";
}

TEST(ZemStream, BadStreamsGiveAClearErrorAndChangeNothing) {
  // The error column is a part of the message to look for. Line numbers in it count from 1. In
  // "zero byte" the length 10 is given because a string built from the literal alone would end at
  // the zero. The long line is two bytes over its limit, for the "k=" before the filling, and the
  // large stream is one byte over.
  struct Case {
    const char* what;
    std::string stream;
    const char* error;
  } cases[] = {
      {"line without =", "INSTANCE=i\n[s]\njust words\n", "line 3: neither"},
      {"marker not first", "INSTANCE=i\nFULL_CONFIG\n", "line 2: neither"},
      {"entry before any section", "INSTANCE=i\nk=v\n", "line 2: an entry before any section"},
      {"entry without key", "[s]\n=v\n", "line 2: an entry without a key"},
      {"section without name", "INSTANCE=i\n[]\n", "line 2: a section without a name"},
      {"half a section", "INSTANCE=i\n[s\n", "line 2: neither"},
      {"key like a section", "INSTANCE=i\n[s]\n[k=v\n", "line 3: a key beginning with"},
      {"carriage return inside", "INSTANCE=i\n[s]\nk=a\rb\n", "line 3: a carriage return"},
      {"zero byte", std::string("[s]\nk=a\0b\n", 10), "holds a zero byte"},
      {"not UTF-8", "[s]\nk=\xff\xfe\n", "line 2: not UTF-8"},
      {"long line", "[s]\nk=" + std::string(ZEM::kMaxLineBytes, 'x') + "\n", "line 2: longer than"},
      {"too large", std::string(ZEM::kMaxStreamBytes + 1, '\n'), "larger than"},
  };
  for (const Case& c : cases) {
    // The target holds something beforehand, so a parser that filled or emptied it before finding
    // the error would be noticed.
    AgentConfig config = parsed("INSTANCE=kept\n[s]\nk=v\n");
    std::string before = streamOf(config);
    std::string error;
    EXPECT_FALSE(ConfigParser::parseConfigFromBytes(c.stream, &config, &error)) << c.what;
    EXPECT_NE(error.find(c.error), std::string::npos) << c.what << ": " << error;
    EXPECT_EQ(streamOf(config), before) << c.what;
  }
}

TEST(ZemStream, WriterRefusesWhatTheStreamCannotCarry) {
  // Each case spoils one of the four parts and leaves the others plain, so the refusal can only
  // come from that part. Written out, such a name or value would be read back as something else:
  // the key INSTANCE, for example, would start a new instance.
  struct Case {
    const char* what;
    const char* instance;
    const char* section;
    const char* key;
    const char* value;
  } cases[] = {
      {"line break in a value", "i", "s", "k", "two\nlines"},
      {"carriage return in a value", "i", "s", "k", "cr\r"},
      {"line break in a key", "i", "s", "a\nb", "v"},
      {"= in a key", "i", "s", "a=b", "v"},
      {"the key INSTANCE", "i", "s", "INSTANCE", "v"},
      {"a key like a section", "i", "s", "[x]", "v"},
      {"empty key", "i", "s", "", "v"},
      {"empty section name", "i", "", "k", "v"},
      {"line break in an instance name", "a\nb", "s", "k", "v"},
  };
  for (const Case& c : cases) {
    AgentConfig config;
    // The objects themselves take any name or value; the limits of the stream apply only when it
    // is written.
    config.createInstance(c.instance)->addSection(c.section)->writeEntry(c.key, c.value);
    String stream("untouched");
    ConfigWriter writer(false);
    EXPECT_FALSE(writer.writeStream(&config, stream)) << c.what;
    // The caller's string is left alone on failure, so no half-made stream can be taken for a
    // result.
    EXPECT_EQ(stream, String("untouched")) << c.what;
    EXPECT_FALSE(writer.lastError().empty()) << c.what;
  }
}

TEST(ZemConfig, UpdateConfigurationMerges) {
  // Each merged text shows the order rule as well: what is new comes last in its own level, and
  // what was there keeps its place.
  const char* current = "INSTANCE=\n[basic]\nHost=old\nPort=1918\nINSTANCE=a\n[s]\nk=1\n";
  struct Case {
    const char* what;
    const char* update;
    const char* merged;
  } cases[] = {
      {"new key", "INSTANCE=a\n[s]\nnew=2\n",
       "INSTANCE=\n[basic]\nHost=old\nPort=1918\nINSTANCE=a\n[s]\nk=1\nnew=2\n"},
      {"changed key", "[basic]\nHost=new\n",
       "INSTANCE=\n[basic]\nHost=new\nPort=1918\nINSTANCE=a\n[s]\nk=1\n"},
      {"new section", "INSTANCE=a\n[t]\nx=y\n",
       "INSTANCE=\n[basic]\nHost=old\nPort=1918\nINSTANCE=a\n[s]\nk=1\n[t]\nx=y\n"},
      {"new instance", "INSTANCE=b\n[s]\nk=9\n",
       "INSTANCE=\n[basic]\nHost=old\nPort=1918\nINSTANCE=a\n[s]\nk=1\nINSTANCE=b\n[s]\nk=9\n"},
      {"nothing", "", current},
  };
  for (const Case& c : cases) {
    // Parsed anew for each case, because the merge changes its first argument.
    AgentConfig into = parsed(current);
    AgentConfig::updateConfiguration(into, parsed(c.update));
    EXPECT_EQ(streamOf(into), c.merged) << c.what;
  }
  AgentConfig emptied = parsed(current);
  // Assignment replaces everything, unlike updateConfiguration, which removes nothing.
  emptied = AgentConfig();
  EXPECT_EQ(emptied.getNumInstances(), 0) << "assigning a new configuration empties one";
}

TEST(ZemConfig, SectionsAndEntries) {
  AgentConfig config;
  ZEM::InstanceConfig* instance = config.createInstance("");
  // Asking for an existing instance gives the same object, not a second one of that name.
  EXPECT_EQ(config.createInstance(""), instance);
  EXPECT_EQ(instance->getBasicSection(), nullptr);
  EXPECT_EQ(instance->getStartUpSection(), nullptr);
  ConfigSection* basic = instance->addSection("basic");
  EXPECT_EQ(instance->addSection("basic"), basic);
  ConfigSection* startUp = instance->addSection("_WIN32_STARTUP_");
  // Makes 102 sections with the two above, so 101 is the last valid index and 102 the first one
  // refused below.
  for (int i = 0; i < 100; ++i) instance->addSection("s" + std::to_string(i));
  EXPECT_EQ(instance->getBasicSection(), basic) << "adding sections moves none";
  EXPECT_EQ(instance->getStartUpSection(), startUp);
  EXPECT_EQ(instance->getSection(102), nullptr);
  EXPECT_EQ(instance->getSection(-1), nullptr);
  EXPECT_EQ(config.getInstance("other"), nullptr);
  basic->writeEntry("b", "1");
  basic->writeEntry("a", "2");
  // Writing b again changes its value to 3 but not its place, so the names below are b, a.
  basic->writeEntry("b", "3");
  ZEM::Array<String> names = basic->getEntryNames();
  ASSERT_EQ(names.getSize(), 2);
  EXPECT_EQ(names[0], String("b"));
  EXPECT_EQ(names[1], String("a"));
  String value;
  EXPECT_TRUE(basic->getEntryValue("b", value));
  EXPECT_EQ(value, String("3"));
  EXPECT_FALSE(basic->getEntryValue("c", value));
}

// Entries, sections and instances keep the order they were first added in, and are found by
// name, also after one was removed from the middle and names were written again.
TEST(ZemConfig, OrderAndLookUpSurviveRemovalAndRewrites) {
  AgentConfig config;
  ZEM::InstanceConfig* instance = config.createInstance("i");
  ConfigSection* section = instance->addSection("s");
  // The values equal the numbers in the keys, so after the removal each entry can be checked
  // against its own name.
  for (int i = 0; i < 1000; ++i) section->writeEntry("k" + std::to_string(i), std::to_string(i));
  EXPECT_TRUE(section->removeEntry("k10"));
  EXPECT_FALSE(section->removeEntry("k10"));
  // k500 is now at position 499. A position left over from before the removal would put the new
  // value into k501.
  section->writeEntry("k500", "rewritten");
  // 999 entries are left, at 0 to 998, so k10 returns at position 999.
  section->writeEntry("k10", "back");
  ZEM::Array<String> names = section->getEntryNames();
  ASSERT_EQ(names.getSize(), 1000);
  EXPECT_EQ(names[9], String("k9"));
  EXPECT_EQ(names[10], String("k11")) << "the entries after the removed one moved up";
  EXPECT_EQ(names[999], String("k10")) << "a removed entry written again comes last";
  for (int i = 0; i < names.getSize(); ++i) {
    String value;
    ASSERT_TRUE(section->getEntryValue(names[i], value)) << names[i];
    // Apart from the two rewritten entries the value is the key without its first letter: k37
    // holds 37.
    std::string expected = names[i] == String("k500")  ? "rewritten"
                           : names[i] == String("k10") ? "back"
                                                       : names[i].toUtf8().substr(1);
    EXPECT_EQ(value, String(expected)) << names[i];
  }

  // The sections are now s, t, u. Without s, t must be found at 0 and u at 1, which the
  // comparisons with getSection show. Only pointers fetched after the removal are compared.
  instance->addSection("t");
  instance->addSection("u");
  EXPECT_TRUE(instance->removeSection("s"));
  EXPECT_EQ(instance->findSection("s"), nullptr);
  ASSERT_EQ(instance->getNumSections(), 2);
  EXPECT_EQ(instance->findSection("u"), instance->getSection(1));
  EXPECT_EQ(instance->addSection("t"), instance->getSection(0));

  config.createInstance("j");
  // The index holds positions and not pointers, so a copied one leads to the elements of the copy.
  AgentConfig copy = config;
  ASSERT_NE(copy.getInstance("j"), nullptr);
  EXPECT_NE(copy.getInstance("j"), config.getInstance("j")) << "a copy finds its own instances";
  EXPECT_EQ(copy.getInstance("i")->findSection("u"), copy.getInstance("i")->getSection(1));
}

// A BRISK_HOME with its configuration directory, and KEYFILE_DIR.
class ZemStorage : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps the directories of simultaneous runs apart.
    home_ = fs::temp_directory_path() / ("zem_storage_" + std::to_string(::getpid()));
    fs::remove_all(home_);
    // Stored files are expected in this subdirectory. The key file directory is set inside home_
    // too, so TearDown removes what is put there.
    fs::create_directories(home_ / "vopytr6");
    ::setenv("BRISK_HOME", home_.c_str(), 1);
    ::setenv("KEYFILE_DIR", (home_ / "keyfiles").c_str(), 1);
    // Taken from the same function the library offers, since the names of the stored files begin
    // with the host name.
    host_ = ZEM::Util::getHostName().toUtf8();
  }
  // The variables are removed along with the directory, so a later test does not find them
  // pointing at a deleted path.
  void TearDown() override {
    ::unsetenv("BRISK_HOME");
    ::unsetenv("KEYFILE_DIR");
    fs::remove_all(home_);
  }
  // For "ud" and "inst1" the name ends in _ud_inst1.cfg; for the empty instance it ends in
  // _ud_.cfg.
  fs::path configFile(const std::string& pc, const std::string& instance) {
    return home_ / "vopytr6" / (host_ + "_" + pc + "_" + instance + ".cfg");
  }
  // Read in binary so that comparisons are byte for byte. A file that cannot be opened gives an
  // empty string.
  static std::string contents(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  // Keeps only the permission bits. A missing file gives 0 and so fails a comparison with 0600.
  static unsigned mode(const fs::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 ? (info.st_mode & 0777) : 0;
  }
  fs::path home_;
  std::string host_;
};

TEST_F(ZemStorage, InstanceAndBasicFilesRoundTripPrivately) {
  // Both instances have a basic section and a start-up section, to show that only the empty
  // instance has its basic section moved to another file, while the start-up section is left out
  // for both.
  AgentConfig config = parsed(
      "INSTANCE=\n[basic]\nHost=vhx1\n[agent]\nk=v\n[_WIN32_STARTUP_]\nUsername=u\n"
      "INSTANCE=inst1\n[agent]\nk=w\n[basic]\nb=named\n[_WIN32_STARTUP_]\nUsername=u\n");
  ConfigWriter writer(false);
  ASSERT_TRUE(writer.writeBasicConfig(&config, "ud"));
  ASSERT_TRUE(writer.writeConfig(&config, "ud", ""));
  ASSERT_TRUE(writer.writeConfig(&config, "ud", "inst1"));
  fs::path basicFile = home_ / "vopytr6" / (host_ + "_ud.basic");
  EXPECT_EQ(contents(basicFile), "[basic]\nHost=vhx1\n");
  EXPECT_EQ(contents(configFile("ud", "")), "INSTANCE=\n[agent]\nk=v\n")
      << "the basic section has its own file; the start-up account lives in the service record";
  EXPECT_EQ(contents(configFile("ud", "inst1")), "INSTANCE=inst1\n[agent]\nk=w\n[basic]\nb=named\n");
  for (const fs::path& file : {basicFile, configFile("ud", ""), configFile("ud", "inst1")})
    EXPECT_EQ(mode(file), 0600u) << file;

  AgentConfig back;
  ASSERT_TRUE(ConfigParser::parseConfig("ud", "inst1", &back));
  EXPECT_EQ(streamOf(back), "INSTANCE=inst1\n[agent]\nk=w\n[basic]\nb=named\n");
  AgentConfig single;
  ASSERT_TRUE(ConfigParser::parseConfig("ud", "", &single));
  // The configuration of the empty instance is put together from two files. The section has to
  // exist before getBasicConfig can fill it, and it comes last because it is added after [agent]
  // was read.
  ConfigSection* basic = single.getInstance("")->addSection("basic");
  ASSERT_TRUE(ConfigParser::getBasicConfig("ud", basic));
  EXPECT_EQ(streamOf(single), "INSTANCE=\n[agent]\nk=v\n[basic]\nHost=vhx1\n");

  // A missing file is judged differently by the two readers: parseConfig fails, while
  // getBasicConfig succeeds with no entries.
  EXPECT_FALSE(ConfigParser::parseConfig("ud", "nothing", &back)) << "no stored configuration";
  ConfigSection none;
  EXPECT_TRUE(ConfigParser::getBasicConfig("xx", &none)) << "no basic file yet: empty";
  EXPECT_EQ(none.getNumEntries(), 0);
  // The configuration holds no instance of this name, so there is nothing to write.
  EXPECT_FALSE(writer.writeConfig(&config, "ud", "absent"));
}

TEST_F(ZemStorage, AFailedWriteLeavesThePreviousFileWhole) {
  AgentConfig small = parsed("INSTANCE=i\n[s]\nk=small\n");
  ASSERT_TRUE(ConfigWriter(false).writeConfig(&small, "ud", "i"));
  std::string before = contents(configFile("ud", "i"));

  // Ten values of 10000 bytes make more than 100000 bytes, far above the limit of 4096 set below.
  std::string largeStream = "INSTANCE=i\n[s]\n";
  for (int i = 0; i < 10; ++i) largeStream += "k" + std::to_string(i) + "=" + std::string(10000, 'L') + "\n";
  AgentConfig large = parsed(largeStream);
  // The file-size limit makes the real write fail part way.
  struct rlimit old {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  // By default this signal ends the process when a write passes the limit; when it is ignored, the
  // write returns an error instead.
  auto previous = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit limited = old;
  // Only the soft limit is lowered, so the process may raise it again afterwards.
  limited.rlim_cur = 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
  ConfigWriter writer(false);
  // The result is kept and checked after limit and signal handling are restored, so a failed check
  // cannot leave them changed for later tests.
  bool written = writer.writeConfig(&large, "ud", "i");
  ::setrlimit(RLIMIT_FSIZE, &old);
  ::signal(SIGXFSZ, previous);

  EXPECT_FALSE(written);
  EXPECT_NE(writer.lastError().find("unable to write"), std::string::npos) << writer.lastError();
  EXPECT_EQ(contents(configFile("ud", "i")), before);
  // Counts what is in the directory: the earlier configuration file must be the only one.
  int files = 0;
  for ([[maybe_unused]] const auto& file : fs::directory_iterator(home_ / "vopytr6")) ++files;
  EXPECT_EQ(files, 1) << "no temporary file left";
}

TEST_F(ZemStorage, NamesThatWouldSteerAPathAreRefused) {
  // The parser accepts these instance names, since in a stream they are only text; they are
  // refused when a file name is to be made from them.
  AgentConfig config = parsed("INSTANCE=../../etc/x\n[s]\nk=v\nINSTANCE=.hidden\n[s]\nk=v\n");
  ConfigWriter writer(false);
  EXPECT_FALSE(writer.writeConfig(&config, "ud", "../../etc/x"));
  EXPECT_FALSE(writer.writeConfig(&config, "ud", ".hidden"));
  AgentConfig plain = parsed("INSTANCE=i\n[s]\nk=v\n");
  // The instance name is good here, so the refusal comes from the product code: empty, with a
  // separator, two dots, or too long.
  for (const char* productCode : {"", "u/d", "..", "toolongcode"})
    EXPECT_FALSE(writer.writeConfig(&plain, productCode, "i")) << productCode;
  ::unsetenv("BRISK_HOME");
  // Without BRISK_HOME there is no place for stored files, so reading and writing fail even with
  // good names.
  EXPECT_FALSE(writer.writeConfig(&plain, "ud", "i"));
  EXPECT_FALSE(ConfigParser::parseConfig("ud", "i", &plain));
  int files = 0;
  for ([[maybe_unused]] const auto& file : fs::recursive_directory_iterator(home_)) ++files;
  EXPECT_EQ(files, 1) << "only the configuration directory";
}

TEST_F(ZemStorage, StoredFileThatIsDamagedOrForeignIsNotRead) {
  // A file stored for "i" must hold that instance and no other, so well-formed streams are refused
  // too.
  struct Case {
    const char* what;
    std::string text;
  } cases[] = {
      {"another instance", "INSTANCE=other\n[s]\nk=v\n"},
      {"two instances", "INSTANCE=i\n[s]\nk=v\nINSTANCE=j\n"},
      {"not a stream", "garbage without equals\n"},
  };
  for (const Case& c : cases) {
    // Replaces the file of the previous case, and is closed at the end of the statement, before it
    // is read.
    std::ofstream(configFile("ud", "i"), std::ios::binary) << c.text;
    AgentConfig config;
    EXPECT_FALSE(ConfigParser::parseConfig("ud", "i", &config)) << c.what;
    EXPECT_EQ(config.getNumInstances(), 0) << c.what;
  }
}

TEST_F(ZemStorage, OnlyTheKeyFileFormOfAPasswordIsStored) {
  char* stored = nullptr;
  size_t length = 0;
  ASSERT_EQ(CRY_Encrypt("secret", 6, &stored, &length, "default", "default"), CRY_OK);
  AgentConfig config;
  // The string is built with the returned length and copies the bytes, so the buffer can be
  // released right after.
  config.createInstance("i")->addSection("db")->writeEntry("Password", std::string(stored, length));
  CRY_Free(stored);
  ConfigWriter writer(false);
  ASSERT_TRUE(writer.writeConfig(&config, "ud", "i"));
  std::string text = contents(configFile("ud", "i"));
  EXPECT_NE(text.find("Password={AES256:keyfile:a}"), std::string::npos);
  EXPECT_EQ(text.find("secret"), std::string::npos);

  char* scrambled = nullptr;
  // The same password in the DES form: the configuration accepts it as an entry, but writing it to
  // a file must fail.
  ASSERT_EQ(CRY_Encrypt2("secret", 6, &scrambled, &length, "DES", "PXJ_WOBE", 8), CRY_OK);
  config.getInstance("i")->findSection("db")->writeEntry("Password", std::string(scrambled, length));
  CRY_Free(scrambled);
  EXPECT_FALSE(writer.writeConfig(&config, "ud", "i"));
  EXPECT_NE(writer.lastError().find("scrambled"), std::string::npos);
  EXPECT_EQ(contents(configFile("ud", "i")), text) << "the stored file stays as it was";
  ZEM::StrStrMap settings;
  // writeSettings applies the same rule, and must not leave a file behind when it refuses.
  settings.put("P", "{DES:none:a}AAAA");
  EXPECT_FALSE(ConfigWriter::writeSettings((home_ / "vhx.txt").string(), settings));
  EXPECT_FALSE(fs::exists(home_ / "vhx.txt"));
}

TEST_F(ZemStorage, ManagementServerSettingsAreReadAndWritten) {
  ZEM::StrStrMap settings;
  // Unlike the basic configuration, missing settings are a failure, so the caller can tell them
  // from empty ones.
  EXPECT_FALSE(ConfigParser::getVHXSettings("ec", settings)) << "nothing stored yet";
  settings.put("VHX_HOST", "hub.example");
  settings.put("VHX_PORT", "1918");
  // An entry with an empty value must survive storing; it is the third of the three counted below.
  settings.put("VHX_EMPTY", "");
  fs::path ecFile = home_ / "vopytr6" / (host_ + "_ec.vhx");
  ASSERT_TRUE(ConfigWriter::writeSettings(ecFile.string(), settings));
  EXPECT_EQ(mode(ecFile), 0600u);
  ZEM::StrStrMap read;
  ASSERT_TRUE(ConfigParser::getVHXSettings("ec", read));
  ASSERT_EQ(read.getSize(), 3);
  String value;
  ASSERT_TRUE(read.get("VHX_HOST", value));
  EXPECT_EQ(value, String("hub.example"));
  // Writing what was read must give the same bytes, which checks names, values and their order at
  // once.
  fs::path copy = home_ / "copy.vhx";
  ASSERT_TRUE(ConfigWriter::writeSettings(copy.string(), read));
  EXPECT_EQ(contents(copy), contents(ecFile));
  // A well-formed stream, but with a section that does not belong in a settings file.
  std::ofstream(home_ / "bad.vhx") << "INSTANCE=x\n[other]\nk=v\n";
  EXPECT_FALSE(ConfigParser::readSettings((home_ / "bad.vhx").string(), read));
}

TEST(ZemTrace, PasswordsNeverReachTheTraceInTheClear) {
  std::vector<std::string> lines;
  LOQ1_Configure("all");
  // The sink refers to the local vector, so it has to be removed before this function ends.
  LOQ1_SetSink([&](unsigned, const std::string& line) { lines.push_back(line); });
  AgentConfig config;
  ConfigParser::parseConfigFromBytes(
      "INSTANCE=i\n[_WIN32_STARTUP_]\nPassword=plainsecret\n[db]\n"
      "DbPassword={DES:none:a}c2VjieZ8x2LfCF6scANu\nStored={AES256:keyfile:a}c2MmucN8h3T7HfujHP==\n"
      "Visible=shown\n",
      &config);
  String stream;
  // Writing is traced as well as parsing, so both directions run while the sink is set.
  ConfigWriter(false).writeStream(&config, stream);
  LOQ1_SetSink({});
  LOQ1_Configure(nullptr);
  std::string all;
  for (const std::string& line : lines) all += line + "\n";
  // Comes first because the absence of the secrets would prove nothing if no entry had been
  // traced.
  EXPECT_NE(all.find("shown"), std::string::npos) << "entries are traced: " << all;
  EXPECT_NE(all.find("{DES:none:a}****"), std::string::npos) << all;
  for (const char* secret : {"plainsecret", "c2VjieZ8x2LfCF6scANu", "c2MmucN8h3T7HfujHP=="})
    EXPECT_EQ(all.find(secret), std::string::npos) << secret;
  // Two rules hide a value: the key UserPassword masks all of it, while a value with a form prefix
  // keeps the prefix and loses the rest. The entry Host=h=1 falls under neither and stays whole.
  EXPECT_EQ(ZEM::traceableStream("FULL_CONFIG\nINSTANCE=i\n[s]\nUserPassword=plain\n"
                                 "P={DES:none:a}QUJD\nHost=h=1\n"),
            "FULL_CONFIG\nINSTANCE=i\n[s]\nUserPassword=****\nP={DES:none:a}****\nHost=h=1\n");
}

}  // namespace
