# Front door over CMake. `make run` builds everything, then runs a server in the foreground
# until Ctrl-C or SIGTERM; `make test` builds everything and runs every test; `make test-tsan`
# does the same under ThreadSanitizer in its own folder. Both run the setup first (bash
# scripts/setup.sh installs make itself on a fresh machine).
BUILD_DIR ?= build
BUILD_TYPE ?= RelWithDebInfo
JOBS ?= $(shell nproc)
STATE_DIR ?= $(HOME)/.quorvelle/state
CMAKE_FLAGS ?=
TSAN_BUILD_DIR ?= build-tsan

.PHONY: all setup configure build run test test-tsan layers bench-compare bench-latency clean

all: build

setup:
	bash scripts/setup.sh

configure:
	cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) $(CMAKE_FLAGS)

build: configure
	cmake --build $(BUILD_DIR) -j $(JOBS)

run: setup build
	mkdir -p $(STATE_DIR)
	$(BUILD_DIR)/commands/quorvelle server --persistent-state-dir $(STATE_DIR)

test: setup build
	cd $(BUILD_DIR) && ctest -j $(JOBS) --output-on-failure --timeout 600

# A ThreadSanitizer report makes the process exit with 66, which fails its test.
test-tsan: setup
	cmake -S . -B $(TSAN_BUILD_DIR) -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) -DQV_TSAN=ON $(CMAKE_FLAGS)
	cmake --build $(TSAN_BUILD_DIR) -j $(JOBS)
	cd $(TSAN_BUILD_DIR) && ctest -j $(JOBS) --output-on-failure --timeout 900

# One file over one connection beside scp, rsync and iperf3 on 127.0.0.1, and through the
# impairment proxy (bench/transfer_compare.cpp); never part of the tests. Options go in
# COMPARE_ARGS, e.g. make bench-compare COMPARE_ARGS="--size-mb 256".
COMPARE_ARGS ?=
bench-compare: setup configure
	cmake --build $(BUILD_DIR) -j $(JOBS) --target transfer_compare
	$(BUILD_DIR)/bench/transfer_compare --build-dir $(BUILD_DIR) $(COMPARE_ARGS)

# One small file and 20,000 small ones between two quorvelle servers through the API, beside
# scp and rsync (bench/transfer_latency.cpp); as root, never part of the tests. Options go in
# LATENCY_ARGS, e.g. make bench-latency LATENCY_ARGS="--files 2000 --rounds 1".
LATENCY_ARGS ?=
bench-latency: setup configure
	cmake --build $(BUILD_DIR) -j $(JOBS) --target transfer_latency
	$(BUILD_DIR)/bench/transfer_latency --build-dir $(BUILD_DIR) $(LATENCY_ARGS)

# The groups, lowest first, the groups each links and the includes that cross between them.
layers: configure
	@/usr/bin/python3 scripts/layering.py --print --root . --layers $(BUILD_DIR)/layers.txt

clean:
	rm -rf $(BUILD_DIR)
