// Loaded by dynamic_library_test.
extern "C" int zunTestLibraryAnswer(int value) { return value * 2 + 1; }
