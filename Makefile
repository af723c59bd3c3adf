# The two entry points: `make run` and `make test`. Both install missing Debian packages first;
# the benchmark's own baselines (an SSH server among them) are installed only by `make bench`.
BUILD_JOBS ?= $(shell nproc)
ARGS ?=
PREFIX ?= /usr/local

.PHONY: all deps bench-deps build build-asan build-tsan run test test-release test-asan bench install package screenshots format clean

all: build

deps:
	@bash scripts/install-deps.sh scripts/packages.txt

bench-deps:
	@bash scripts/install-deps.sh bench/packages.txt

build: deps
	@cmake --preset release >/dev/null
	@cmake --build --preset release -j $(BUILD_JOBS)

build-asan: deps
	@cmake --preset asan >/dev/null
	@cmake --build --preset asan -j $(BUILD_JOBS)

build-tsan: deps
	@cmake --preset tsan >/dev/null
	@cmake --build --preset tsan -j $(BUILD_JOBS)

run: build
	./build/release/lobbit $(ARGS)

# The core tests also run under ThreadSanitizer (only their targets are built for it).
test: build build-asan build-tsan
	ctest --preset release
	ctest --preset asan
	ctest --preset tsan

bench: bench-deps build
	./build/release/bench/record_bench
	./build/release/bench/hostile_bench
	python3 bench/transfer_bench.py
	QT_QPA_PLATFORM=offscreen ./build/release/bench/state_bench --lobbit build/release/lobbit
	python3 bench/desktop_bench.py --lobbit build/release/lobbit
	bench/crowd_bench.sh --lobbit build/release/lobbit || [ $$? -eq 77 ]
	bench/desktop_crowd.sh --lobbit build/release/lobbit || [ $$? -eq 77 ]

# Pictures of the real window and the tray icon, rendered offscreen, for the README.
screenshots: build
	@cmake --build --preset release --target screenshots
	QT_QPA_PLATFORM=offscreen ./build/release/screenshots docs

# The program with its desktop entry, icons, metainfo and file-manager actions; DESTDIR is honoured.
install: build
	cmake --install build/release --prefix $(PREFIX)

# The Debian and RPM packages, their dependencies computed from the binaries.
package: build
	cd build/release && cpack

format:
	clang-format -i $$(git ls-files '*.cpp' '*.hpp')

clean:
	rm -rf build
