# The two commands of the README: `make run` and `make test` (which first
# checks the includes against scripts/layers.txt and, from libclang's parse
# of the libraries, that no statement drops a Status or a Result or leaves a
# coroutine unstarted, then builds
# everything, the benchmarks and fuzz targets included, and runs the suite);
# `make sanitize`
# runs the whole suite once more under AddressSanitizer and
# UndefinedBehaviorSanitizer in a build folder of its own; `make fuzz` runs
# the fuzz targets (see below), whose corpora `make test` replays once.
BUILD ?= build
JOBS ?= $(shell nproc)
SANITIZE_BUILD ?= $(BUILD)-sanitize
# Unoptimised with line tables only: the sanitizers' instrumentation makes the
# coroutine-heavy files slow to compile at -O1 and with full debug info.
SANITIZE_FLAGS = -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer
# Any report fails the test that caused it.
SANITIZE_ENV = ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

# `make fuzz` builds the fuzz targets with clang under the same sanitizers
# and runs each for FUZZ_SECONDS (make fuzz FUZZ_SECONDS=1800); FUZZ_TARGETS
# names a subset, FUZZ_JOBS how many run at a time. clang 16 announces
# __cpp_concepts 201907L although it implements what libstdc++ 12's
# std::expected needs (conditionally trivial special members), so the C++20
# value is given to let <expected> compile.
FUZZ_BUILD ?= $(BUILD)-fuzz
FUZZ_SECONDS ?= 60
FUZZ_TARGETS ?=
FUZZ_FLAGS = -Wno-builtin-macro-redefined -Wno-macro-redefined -D__cpp_concepts=202002L \
  -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer

.PHONY: all deps configure build run check-includes check-dropped-results test workout sanitize fuzz bench clean

all: build

deps:
	@./scripts/install-deps

# The benchmarks are built (not run) with the rest, so a change that breaks
# one fails the build.
configure: deps
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKORVEND_BUILD_BENCH=ON >/dev/null

build: configure
	@cmake --build $(BUILD) -j$(JOBS)

# Only the daemon and the sandbox program it starts; `make test` builds the rest.
run: configure
	@cmake --build $(BUILD) -j$(JOBS) --target korvend korvend-sandbox
	@exec ./$(BUILD)/daemon/korvend

# Every include of the libraries against the folder order of scripts/layers.txt,
# and the layer picture of docs/design.md against the includes.
check-includes:
	@./scripts/check-includes
	@./scripts/layer-picture --check

# Every statement of the libraries that drops a Status or a Result, unless it
# says so with (void), or builds a coroutine it never runs, found in
# libclang's parse of each unit of the configured build, templates as each
# unit instantiates them (and the script's fixture first).
check-dropped-results: configure
	@./scripts/check-dropped-results $(BUILD) -j$(JOBS)

test: check-includes check-dropped-results build
	@./scripts/test-setup
	@cd $(BUILD) && ctest --output-on-failure --timeout 300 -j$(JOBS)

# `make workout SECONDS=600` runs the session workout (tests/workout) with
# fresh seeds for that long; `make test` runs it with fixed seeds only.
SECONDS ?= 600
workout: build
	@./scripts/test-setup
	@cd $(BUILD) && KORVEND_WORKOUT_SECONDS=$(SECONDS) ctest -R '^WorkoutTest\.Fresh$$' \
	  --output-on-failure --timeout $$(( $(SECONDS) + 900 ))

sanitize: deps
	@cmake -S . -B $(SANITIZE_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug \
	  -DCMAKE_CXX_FLAGS_DEBUG="-O0 -g1" -DCMAKE_CXX_FLAGS="$(SANITIZE_FLAGS)" \
	  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" >/dev/null
	@cmake --build $(SANITIZE_BUILD) -j$(JOBS)
	@./scripts/test-setup
	@cd $(SANITIZE_BUILD) && $(SANITIZE_ENV) ctest --output-on-failure --timeout 600 -j$(JOBS)

fuzz:
	@./scripts/install-deps --fuzz
	@cmake -S . -B $(FUZZ_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DCMAKE_CXX_COMPILER=clang++-16 -DKORVEND_BUILD_FUZZ=ON -DKORVEND_BUILD_TESTS=OFF \
	  -DKORVEND_CCACHE=OFF -DCMAKE_DISABLE_PRECOMPILE_HEADERS=ON \
	  -DCMAKE_CXX_FLAGS="$(FUZZ_FLAGS)" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g" \
	  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" >/dev/null
	@cmake --build $(FUZZ_BUILD) -j$(JOBS) --target fuzz
	@./scripts/run-fuzz $(FUZZ_BUILD) $(FUZZ_SECONDS) $(FUZZ_TARGETS)

bench:
	@./scripts/install-deps --bench
	@cmake -S . -B $(BUILD)-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DKORVEND_BUILD_TESTS=OFF -DKORVEND_BUILD_BENCH=ON >/dev/null
	@cmake --build $(BUILD)-bench -j$(JOBS)
	@JOBS=$(JOBS) ./scripts/run-bench $(BUILD)-bench

clean:
	rm -rf $(BUILD) $(BUILD)-bench $(SANITIZE_BUILD) $(FUZZ_BUILD)
