# Entry points: `make test`, `make demo`, `make sanitize`, `make bench`.
# Each installs what it needs.
BUILD_DIR ?= build
# Optimised, without debug information; RelWithDebInfo or Debug give it.
BUILD_TYPE ?= Release
JOBS ?= $(shell nproc)

# Seconds per target of `make fuzz` (make test runs each for 5).
FUZZ_SECONDS ?= 600

# The build's own progress lines, without make's "Entering directory" ones.
BUILD = cmake --build $(BUILD_DIR) -j $(JOBS)
QUIET = -- --no-print-directory

.PHONY: all deps configure build test sanitize fuzz demo bench clean

all: build

deps:
	@./scripts/install-deps.sh

configure: deps
	@cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) >/dev/null

build: configure
	@$(BUILD) $(QUIET)

test: build
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS)
	@JOBS=$(JOBS) ./scripts/fuzz.sh 5

# Unit tests under AddressSanitizer and UndefinedBehaviorSanitizer
# (build-asan), the threaded tests under ThreadSanitizer (build-tsan).
sanitize: deps
	@JOBS=$(JOBS) ./scripts/sanitize.sh

fuzz: deps
	@JOBS=$(JOBS) ./scripts/fuzz.sh $(FUZZ_SECONDS)

# Only the program and the stand-in controller the demo runs.
demo: configure
	@$(BUILD) --target kestrel kestrel-test-controller $(QUIET)
	@./scripts/demo.sh $(BUILD_DIR)/kestrel

bench: configure
	@$(BUILD) --target kestrel kestrel-test-controller kestrel_runtime_bench kestrel_memory_floor $(QUIET)
	@./bench/run.sh $(BUILD_DIR)/kestrel

clean:
	rm -rf $(BUILD_DIR) build-fuzz build-asan build-tsan
