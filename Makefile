# The two commands of the README: `make run` and `make test`; `make sanitize`
# runs the whole suite once more under AddressSanitizer and
# UndefinedBehaviorSanitizer in a build folder of its own.
BUILD ?= build
JOBS ?= $(shell nproc)
SANITIZE_BUILD ?= $(BUILD)-sanitize
# Unoptimised with line tables only: the sanitizers' instrumentation makes the
# coroutine-heavy files slow to compile at -O1 and with full debug info.
SANITIZE_FLAGS = -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer
# Any report fails the test that caused it.
SANITIZE_ENV = ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

.PHONY: all deps configure build run test sanitize bench clean

all: build

deps:
	@./scripts/install-deps

configure: deps
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug >/dev/null

build: configure
	@cmake --build $(BUILD) -j$(JOBS)

# Only the daemon and the sandbox program it starts; `make test` builds the rest.
run: configure
	@cmake --build $(BUILD) -j$(JOBS) --target korvend korvend-sandbox
	@exec ./$(BUILD)/daemon/korvend

test: build
	@./scripts/test-setup
	@cd $(BUILD) && ctest --output-on-failure --timeout 300 -j$(JOBS)

sanitize: deps
	@cmake -S . -B $(SANITIZE_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug \
	  -DCMAKE_CXX_FLAGS_DEBUG="-O0 -g1" -DCMAKE_CXX_FLAGS="$(SANITIZE_FLAGS)" \
	  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" >/dev/null
	@cmake --build $(SANITIZE_BUILD) -j$(JOBS)
	@./scripts/test-setup
	@cd $(SANITIZE_BUILD) && $(SANITIZE_ENV) ctest --output-on-failure --timeout 600 -j$(JOBS)

bench:
	@./scripts/install-deps --bench
	@cmake -S . -B $(BUILD)-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DKORVEND_BUILD_TESTS=OFF -DKORVEND_BUILD_BENCH=ON >/dev/null
	@cmake --build $(BUILD)-bench -j$(JOBS)
	@./scripts/run-bench $(BUILD)-bench

clean:
	rm -rf $(BUILD) $(BUILD)-bench $(SANITIZE_BUILD)
