# Thin driver over CMake. `make demo` builds and runs the demo in a fresh
# sandbox; `make test` builds and runs every test in a normal and in a
# sanitizer (ASan + UBSan) build, and the fuzz targets' short runs in a clang
# ASan + UBSan build. `make soak` and `make fuzz` are the long forms.
JOBS ?= $(shell nproc)
BUILD ?= build
ASAN_BUILD ?= build-asan
FUZZ_BUILD ?= build-fuzz
SOAK_SECONDS ?= 120
FUZZ_SECONDS ?= 300

.PHONY: all deps build asan fuzz-build demo test test-normal test-asan soak fuzz bench install clean

all: build

deps:
	sh scripts/install-deps.sh

build: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVORN_WERROR=ON
	cmake --build $(BUILD) -j $(JOBS)

asan: deps
	cmake -S . -B $(ASAN_BUILD) -DCMAKE_BUILD_TYPE=Debug -DVORN_WERROR=ON -DVORN_SANITIZE=ON -DVORN_BENCH=OFF
	cmake --build $(ASAN_BUILD) -j $(JOBS)

# The libFuzzer targets need clang; this build has only them.
fuzz-build: deps
	CC=clang CXX=clang++ cmake -S . -B $(FUZZ_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVORN_WERROR=ON \
	  -DVORN_SANITIZE=ON -DVORN_FUZZ=ON -DVORN_TESTS=OFF -DVORN_BENCH=OFF
	cmake --build $(FUZZ_BUILD) -j $(JOBS)

demo: build
	./$(BUILD)/vornrecycle demo

test-normal: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

test-asan: asan
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --test-dir $(ASAN_BUILD) --output-on-failure -j $(JOBS)

# All suites, then one line for all: "N passed, M failed, K skipped".
test: build asan fuzz-build
	@ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  sh scripts/run-tests.sh $(JOBS) $(BUILD) $(ASAN_BUILD) $(FUZZ_BUILD)

# The concurrency soak for SOAK_SECONDS in both builds.
soak: build asan
	VORN_SOAK_SECONDS=$(SOAK_SECONDS) ctest --test-dir $(BUILD) -R Soak --output-on-failure -V
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  VORN_SOAK_SECONDS=$(SOAK_SECONDS) ctest --test-dir $(ASAN_BUILD) -R Soak --output-on-failure -V

# Each fuzz target for FUZZ_SECONDS.
fuzz: fuzz-build
	VORN_FUZZ_SECONDS=$(FUZZ_SECONDS) ctest --test-dir $(FUZZ_BUILD) --output-on-failure -V

bench: build
	sh bench/run.sh $(BUILD)

install: build
	cmake --install $(BUILD)

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(FUZZ_BUILD)
