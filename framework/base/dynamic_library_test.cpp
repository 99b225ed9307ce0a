/*
 * Exercises the loader against a real small library, reached by bare name and by path, and
 * compares return codes with the traced messages. The tests follow one object through load,
 * refused second load, unload and reload, then cover missing names, deletion while loaded and long
 * names. TraceCapture has to exist before the calls whose messages are checked.
 */
#include "framework/base/dynamic_library.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "platform/trace/trace_capture.h"

namespace {

using AnswerFunction = int (*)(int);

TEST(DynamicLibraryTest, LoadsByBareNameAndRefusesASecondLoad) {
  TraceCapture trace("error");
  std::unique_ptr<ZUN_DynamicLibrary> loader(ZUN_NewDynamicLibrary());
  ASSERT_NE(loader, nullptr);
  ASSERT_EQ(loader->LoadLibrary("zuntestlib"), 0);  // libzuntestlib.so on the run path
  auto answer = reinterpret_cast<AnswerFunction>(loader->GetSymbol("zunTestLibraryAnswer"));
  ASSERT_NE(answer, nullptr);
  EXPECT_EQ(answer(20), 41);

  // The path form would load by itself, so the refusal comes only from the library already held.
  // The message names that one, not the new one.
  EXPECT_EQ(loader->LoadLibrary(ZUN_TEST_LIBRARY_PATH), kLibraryAlreadyLoaded);
  EXPECT_TRUE(trace.contains("Must unload current library zuntestlib, before loading a new one!"));
  EXPECT_NE(loader->GetSymbol("zunTestLibraryAnswer"), nullptr);  // the first stays loaded

  EXPECT_EQ(loader->UnloadLibrary(), 0);
  EXPECT_EQ(loader->GetSymbol("zunTestLibraryAnswer"), nullptr);
  EXPECT_TRUE(trace.contains("Must load a library first!"));
  // After an unload the same object accepts another load, this time by path.
  EXPECT_EQ(loader->LoadLibrary(ZUN_TEST_LIBRARY_PATH), 0);
  EXPECT_NE(loader->GetSymbol("zunTestLibraryAnswer"), nullptr);
  EXPECT_EQ(loader->UnloadLibrary(), 0);
}

TEST(DynamicLibraryTest, MissingLibraryAndSymbol) {
  TraceCapture trace("error");
  std::unique_ptr<ZUN_DynamicLibrary> loader(ZUN_NewDynamicLibrary());
  EXPECT_EQ(loader->UnloadLibrary(), kLibraryNotLoaded);
  EXPECT_TRUE(trace.contains("Can't unload library, no library has been loaded!"));

  EXPECT_EQ(loader->LoadLibrary("zunnosuchlibrary"), kLibraryLoadFailed);
  // The loader's own text names the file it looked for.
  EXPECT_TRUE(trace.contains("Unable to load zunnosuchlibrary: libzunnosuchlibrary.so"));
  // The failed load left no module, so the lookup stops at the object's own check and never
  // reaches the loader.
  EXPECT_EQ(loader->GetSymbol("anything"), nullptr);
  EXPECT_TRUE(trace.contains("Must load a library first!"));

  ASSERT_EQ(loader->LoadLibrary("zuntestlib"), 0);  // a failed load leaves the object usable
  EXPECT_EQ(loader->GetSymbol("zunNoSuchSymbol"), nullptr);
  EXPECT_TRUE(trace.contains("Unable to load symbol zuntestlib.zunNoSuchSymbol: "));
  EXPECT_EQ(loader->UnloadLibrary(), 0);
}

TEST(DynamicLibraryTest, ASymbolStaysCallableAfterTheLoaderIsDeleted) {
  // The destructor's message is traced at detail level, so the "error" capture of the other tests
  // would not do here.
  TraceCapture trace("detail");
  ZUN_DynamicLibrary* loader = ZUN_NewDynamicLibrary();
  ASSERT_EQ(loader->LoadLibrary("zuntestlib"), 0);
  auto answer = reinterpret_cast<AnswerFunction>(loader->GetSymbol("zunTestLibraryAnswer"));
  ASSERT_NE(answer, nullptr);
  delete loader;
  EXPECT_TRUE(trace.contains("Library zuntestlib["));
  EXPECT_TRUE(trace.contains("] will never be unloaded."));
  // The call goes through an address taken before the delete, so it works only because the library
  // stays mapped.
  EXPECT_EQ(answer(1), 3);
}

TEST(DynamicLibraryTest, ANameOfFortyCharactersIsKeptAsThirtyOne) {
  // A path of exactly 40 characters that leads to the test library.
  auto directory = std::filesystem::temp_directory_path() /
                   ("zun" + std::to_string(getpid()));
  std::filesystem::create_directories(directory);
  std::string path = directory.string() + "/";
  // Pads the file name to the exact length: a directory part of 13 characters with its slash gets
  // 24 letters, and ".so" makes 40.
  path += std::string(40 - path.size() - 3, 'n') + ".so";
  ASSERT_EQ(path.size(), 40u);
  // A link left by an earlier run with the same process number would make create_symlink throw.
  std::filesystem::remove(path);
  std::filesystem::create_symlink(ZUN_TEST_LIBRARY_PATH, path);

  TraceCapture trace("error");
  ZUN_DynamicLibraryNT loader;
  ASSERT_EQ(loader.LoadLibrary(path.c_str()), 0);
  EXPECT_EQ(loader.LoadLibrary(path.c_str()), kLibraryAlreadyLoaded);
  // name_ has 32 bytes, so 31 characters and the zero are kept, although the full path was opened.
  EXPECT_TRUE(trace.contains("Must unload current library " + path.substr(0, 31) + ", before"));
  EXPECT_EQ(loader.UnloadLibrary(), 0);

  // A failed load keeps the name too.
  std::string missing = path + "x";
  EXPECT_EQ(loader.LoadLibrary(missing.c_str()), kLibraryLoadFailed);
  // The load failure prints the name as passed in, so all 41 characters appear despite the
  // shortened copy.
  EXPECT_TRUE(trace.contains("Unable to load " + missing + ": "));
  std::filesystem::remove_all(directory);
}

}  // namespace
