/*
 * Checks descriptor reading through AgentFactory: a file is found by product code, read into an
 * Agent, and the result walked along its linked section entries. One test reads a descriptor kept
 * beside the sources, one makes its own directory, and the last passes texts directly and compares
 * the result code for each kind of bad input. The order a caller follows is the one shown first:
 * getAgentMetaFile gives the name on disk, and the caller joins it to the directory for
 * buildAgent.
 */
#include "platform/zem/zem_agent.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace {

namespace fs = std::filesystem;
using ZEM::Agent;
using ZEM::AgentFactory;
using ZEM::String;

// Built from the path the compiler saw, so the source tree must still be there when the test runs.
const fs::path kFixtures = fs::path(__FILE__).parent_path() / "testdata";

TEST(ZemAgent, ReadsTheFixtureDescriptor) {
  String name;
  // The directory ends in a slash here and has none in the next test; both forms have to work.
  ASSERT_TRUE(AgentFactory::getAgentMetaFile(kFixtures.string() + "/", "ud", name));
  EXPECT_EQ(name, String("zudqot.xml"));
  Agent agent;
  std::string error;
  ASSERT_EQ(AgentFactory::buildAgent((kFixtures / name.toUtf8()).string(), agent, &error), 0)
      << error;
  EXPECT_EQ(agent.getProductCode(), String("ud"));
  ASSERT_NE(agent.getDescription(), nullptr);
  EXPECT_EQ(agent.getDescription()->getDefaultText(), String("Universal Database Agent"));
  String german;
  ASSERT_TRUE(agent.getDescription()->getText("de", german));
  EXPECT_EQ(german, String("Universeller Datenbankagent"));

  const ZEM::SectionEntry* entry = agent.getSections();
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->getSection()->getName(), String("basic"));
  EXPECT_EQ(entry->getSection()->getKeyProperty(), nullptr);
  EXPECT_TRUE(entry->getSection()->supportsDefaultInstance());
  // The entries form a chain ended by null, so each step is checked before the entry is used.
  entry = entry->getNext();
  ASSERT_NE(entry, nullptr);
  const ZEM::Section* database = entry->getSection();
  EXPECT_EQ(database->getName(), String("database"));
  ASSERT_NE(database->getKeyProperty(), nullptr);
  EXPECT_EQ(database->getKeyProperty()->getName(), String("DbName"));
  EXPECT_FALSE(database->supportsDefaultInstance());
  ASSERT_EQ(database->getProperties().size(), 2u);
  EXPECT_EQ(database->getProperties()[0].getDefaultValue(), String("50000"));
  EXPECT_EQ(entry->getNext(), nullptr);
}

TEST(ZemAgent, FindsTheDescriptorIgnoringCase) {
  // The process id keeps test runs going on at the same time apart; remove_all clears what an
  // earlier run with the same id left.
  fs::path directory = fs::temp_directory_path() / ("zem_agent_" + std::to_string(::getpid()));
  fs::remove_all(directory);
  fs::create_directories(directory);
  // The unnamed stream is closed at the end of this statement, so the file is complete before the
  // look-up.
  std::ofstream(directory / "ZUDQOT.XML") << "<agent/>";
  String name;
  EXPECT_TRUE(AgentFactory::getAgentMetaFile(directory.string(), "ud", name));
  EXPECT_EQ(name, String("ZUDQOT.XML"));
  EXPECT_FALSE(AgentFactory::getAgentMetaFile(directory.string(), "xx", name));
  EXPECT_FALSE(AgentFactory::getAgentMetaFile(directory.string(), "../x", name));
  Agent agent;
  EXPECT_EQ(AgentFactory::buildAgent((directory / "missing.xml").string(), agent),
            AgentFactory::kUnreadable);
  fs::remove_all(directory);
}

TEST(ZemAgent, BrokenOrUnsafeDescriptorsAreRefused) {
  std::string deep;
  // With the root this makes 41 levels, above the limit of 32. The text is well-formed, so the
  // expected result is kRefused and not kMalformed.
  for (int i = 0; i < 40; ++i) deep += "<x>";
  for (int i = 0; i < 40; ++i) deep += "</x>";
  struct Case {
    const char* what;
    std::string text;
    int result;
  } cases[] = {
      {"not closed", "<agent><section name='a'></agent>", AgentFactory::kMalformed},
      {"not XML", "just text", AgentFactory::kMalformed},
      {"empty", "", AgentFactory::kMalformed},
      {"two roots", "<agent/><agent/>", AgentFactory::kMalformed},
      {"other root", "<config/>", AgentFactory::kRefused},
      {"entity declaration",
       "<!DOCTYPE agent [<!ENTITY a 'aaaa'>]><agent><description><text>&a;</text></description></agent>",
       AgentFactory::kRefused},
      {"external entity",
       "<!DOCTYPE agent [<!ENTITY x SYSTEM 'file:///etc/passwd'>]><agent>&x;</agent>",
       AgentFactory::kRefused},
      {"external document type", "<!DOCTYPE agent SYSTEM 'http://127.0.0.1:1/d.dtd'><agent/>",
       AgentFactory::kRefused},
      {"deep nesting", "<agent>" + deep + "</agent>", AgentFactory::kRefused},
      {"section without name", "<agent><section/></agent>", AgentFactory::kRefused},
      {"section twice", "<agent><section name='a'/><section name='a'/></agent>",
       AgentFactory::kRefused},
      {"two keys",
       "<agent><section name='a'><property name='p' key='true'/><property name='q' key='true'/>"
       "</section></agent>",
       AgentFactory::kRefused},
      {"bad flag", "<agent><section name='a' defaultInstance='maybe'/></agent>",
       AgentFactory::kRefused},
      {"too large", "<agent>" + std::string(1024 * 1024, ' ') + "</agent>",
       AgentFactory::kUnreadable},
  };
  // The "too large" text is 1 MiB of spaces plus 15 bytes of tags, so it is only just above the
  // limit.
  for (const Case& c : cases) {
    Agent agent;
    // Every case starts with an agent that already holds a section, so the failing read works on a
    // used object.
    ASSERT_EQ(AgentFactory::buildAgentFromText("<agent><section name='old'/></agent>", agent), 0);
    std::string error;
    EXPECT_EQ(AgentFactory::buildAgentFromText(c.text, agent, &error), c.result) << c.what;
    EXPECT_FALSE(error.empty()) << c.what;
  }
  // The smallest accepted descriptor: absent parts are reported as null, not as empty objects.
  Agent bare;
  ASSERT_EQ(AgentFactory::buildAgentFromText("<agent/>", bare), 0);
  EXPECT_EQ(bare.getDescription(), nullptr);
  EXPECT_EQ(bare.getSections(), nullptr);
}

}  // namespace
