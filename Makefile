# The two entry points: `make run` and `make test`. Both install missing Debian packages first.
BUILD_JOBS ?= $(shell nproc)
ARGS ?=
PREFIX ?= /usr/local

.PHONY: all deps build build-asan run test test-release test-asan bench install package format clean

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
	bash bench/transfer_bench.sh

# The program with its desktop entry, icons, metainfo and file-manager actions; DESTDIR is honoured.
install: build
	cmake --install build/release --prefix $(PREFIX)

# A Debian package whose dependencies are computed from the binary.
package: build
	cd build/release && cpack -G DEB

format:
	clang-format -i $$(git ls-files '*.cpp' '*.hpp')

clean:
	rm -rf build
