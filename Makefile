# Set-up and everyday commands; see README.md.
JOBS ?= $(shell nproc)
GEN := -G Ninja

.PHONY: deps build test tsan fuzz bench clean run run-websvc

deps:
	@scripts/install-deps

build: deps
	cmake -S . -B build/debug $(GEN) -DCMAKE_BUILD_TYPE=Debug
	cmake --build build/debug -j $(JOBS)

# The agent in the console (dacoru TEST NODP) in build/run: product specification written when
# absent, a free DCH port (or DCH_PORT=...), the framework's control socket build/run/zil.sock.
DCH_PORT ?=
run: deps
	cmake -S . -B build/debug $(GEN) -DCMAKE_BUILD_TYPE=Debug
	cmake --build build/debug -j $(JOBS) --target dacoru zilctl dch_provider free_port quorin
	@scripts/run-dacoru build/debug build/run "$(DCH_PORT)"

# The web-services server in "test" mode (websvc_host) in build/run-websvc: the fixture hub loaded
# with hubload, a small served directory, listeners on free loopback ports (printed).
run-websvc: deps
	cmake -S . -B build/debug $(GEN) -DCMAKE_BUILD_TYPE=Debug
	cmake --build build/debug -j $(JOBS) --target websvc_host hubload telvic zewsample telvic_files
	@scripts/run-websvc build/debug build/run-websvc

# AddressSanitizer + UndefinedBehaviorSanitizer build, every test.
test: deps
	cmake -S . -B build/asan $(GEN) -DCMAKE_BUILD_TYPE=Debug -DSANITIZE=address,undefined
	cmake --build build/asan -j $(JOBS)
	cd build/asan && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --output-on-failure -j $(JOBS) --timeout 600

# ThreadSanitizer build of the same tests.
tsan: deps
	cmake -S . -B build/tsan $(GEN) -DCMAKE_BUILD_TYPE=Debug -DSANITIZE=thread
	cmake --build build/tsan -j $(JOBS)
	cd build/tsan && TSAN_OPTIONS=halt_on_error=1 ctest --output-on-failure -j $(JOBS) --timeout 900

# libFuzzer targets, built with clang: each runs FUZZ_SECONDS, FUZZ_JOBS at a time (half the cores by
# default); the run fails only when a target finds something (its reproducer is kept under
# build/fuzz/artifacts/). FUZZ_TARGETS="a_fuzz b_fuzz" runs only those.
FUZZ_SECONDS ?= 300
FUZZ_JOBS ?= $(shell n=$$(( $(JOBS) / 2 )); [ $$n -ge 1 ] && echo $$n || echo 1)
FUZZ_TARGETS ?=
fuzz: deps
	CC=clang CXX=clang++ cmake -S . -B build/fuzz $(GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_FUZZERS=ON \
	  "-DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link,address,undefined"
	cmake --build build/fuzz -j $(JOBS) --target fuzzers
	@scripts/run-fuzzers build/fuzz $(FUZZ_SECONDS) $(FUZZ_JOBS) $(FUZZ_TARGETS)

bench: deps
	cmake -S . -B build/release $(GEN) -DCMAKE_BUILD_TYPE=Release -DBUILD_BENCHMARKS=ON
	cmake --build build/release -j $(JOBS)
	@# dch_memory_bench: the load suite's resident memory, meaningful only without sanitizers.
	@for b in build/release/bench/*_bench; do echo "== $$b"; $$b || exit 1; done

clean:
	rm -rf build
