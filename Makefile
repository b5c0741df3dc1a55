# Front door over CMake. `make run` builds everything, then runs a server in the foreground
# until Ctrl-C or SIGTERM; `make test` builds everything and runs every test. Both run the
# setup first (bash scripts/setup.sh installs make itself on a fresh machine).
BUILD_DIR ?= build
BUILD_TYPE ?= RelWithDebInfo
JOBS ?= $(shell nproc)
STATE_DIR ?= $(HOME)/.quorvelle/state
CMAKE_FLAGS ?=

.PHONY: all setup configure build run test layers clean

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

# The groups, lowest first, the groups each links and the includes that cross between them.
layers: configure
	@/usr/bin/python3 scripts/layering.py --print --root . --layers $(BUILD_DIR)/layers.txt

clean:
	rm -rf $(BUILD_DIR)
