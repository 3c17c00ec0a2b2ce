# Two user commands: `make run` and `make test`. Both install what is missing
# first, so they work on a fresh Debian 12 machine.
BUILD ?= build
JOBS ?= $(shell nproc)

# ccache hits across clones in other folders (CI builds a fresh clone).
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := 1
CMAKE_FLAGS ?=

.PHONY: run test test-browser deps configure build fuzz fuzz-smoke fuzz-build test-asan

# Fuzzing and sanitizer runs (separate build trees, built with clang / g++).
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 60
FUZZ_SMOKE_SECONDS ?= 10
FUZZ_CC ?= clang-14
FUZZ_CXX ?= clang++-14
ASAN_BUILD ?= build-asan

run: build
	$(BUILD)/quorvane-headless

# A failure's reasons are repeated after CTest's summary, where a log's tail
# shows them.
test: build
	cd $(BUILD) && { ctest --output-on-failure -j $(JOBS); rc=$$?; \
	  if [ $$rc -ne 0 ]; then $(CURDIR)/scripts/failed-test-summary Testing/Temporary/LastTest.log; fi; exit $$rc; }

# Only the viewer tests in headless Chromium.
test-browser: build
	cd $(BUILD) && ctest --output-on-failure -L browser

deps:
	@scripts/install-deps

configure: deps
	@cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS) >/dev/null

build: configure
	cmake --build $(BUILD) -j $(JOBS)

# libFuzzer programs (fuzz/): clang with fuzzer coverage, ASan and UBSan.
fuzz-build: deps
	@cmake -S . -B $(FUZZ_BUILD) -G Ninja -DQV_FUZZ=ON \
	  -DCMAKE_C_COMPILER=$(FUZZ_CC) -DCMAKE_CXX_COMPILER=$(FUZZ_CXX) \
	  -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_FLAGS_DEBUG="-O1 -g" -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g" >/dev/null
	cmake --build $(FUZZ_BUILD) -j $(JOBS) --target fuzzers

# Every fuzz program for FUZZ_SECONDS each; fails on any finding.
fuzz: fuzz-build
	fuzz/run-fuzzers.sh $(FUZZ_BUILD) $(FUZZ_SECONDS)

# The short run CI makes after the unit tests.
fuzz-smoke: fuzz-build
	fuzz/run-fuzzers.sh $(FUZZ_BUILD) $(FUZZ_SMOKE_SECONDS)

# The unit tests built and run under AddressSanitizer and UBSan (g++).
test-asan: deps
	@cmake -S . -B $(ASAN_BUILD) -G Ninja -DQV_SANITIZE=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	cd $(ASAN_BUILD) && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
	  UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 ctest --output-on-failure -j $(JOBS)
