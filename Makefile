# The two entry points: `make run` and `make test`. Both install missing Debian packages first.
BUILD_JOBS ?= $(shell nproc)
ARGS ?=

.PHONY: all deps build build-asan run test test-release test-asan bench format clean

all: build

deps:
	@bash scripts/install-deps.sh scripts/packages.txt $(wildcard bench/packages.txt)

build: deps
	@cmake --preset release >/dev/null
	@cmake --build --preset release -j $(BUILD_JOBS)

build-asan: deps
	@cmake --preset asan >/dev/null
	@cmake --build --preset asan -j $(BUILD_JOBS)

run: build
	./build/release/lobbit $(ARGS)

test: build build-asan
	ctest --preset release
	ctest --preset asan

bench: build
	./build/release/bench/record_bench
	./build/release/bench/hostile_bench
	bash bench/transfer_bench.sh

format:
	clang-format -i $$(git ls-files '*.cpp' '*.hpp')

clean:
	rm -rf build
