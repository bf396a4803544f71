# The two commands of the README: `make run` and `make test`.
BUILD ?= build
JOBS ?= $(shell nproc)

.PHONY: all deps configure build run test bench clean

all: build

deps:
	@./scripts/install-deps

configure: deps
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug >/dev/null

build: configure
	@cmake --build $(BUILD) -j$(JOBS)

run: build
	@exec ./$(BUILD)/daemon/korvend

test: build
	@./scripts/test-setup
	@cd $(BUILD) && ctest --output-on-failure --timeout 300 -j$(JOBS)

bench:
	@./scripts/install-deps --bench
	@cmake -S . -B $(BUILD)-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DKORVEND_BUILD_TESTS=OFF -DKORVEND_BUILD_BENCH=ON >/dev/null
	@cmake --build $(BUILD)-bench -j$(JOBS)
	@./scripts/run-bench $(BUILD)-bench

clean:
	rm -rf $(BUILD) $(BUILD)-bench
