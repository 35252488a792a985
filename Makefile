# Entry points: `make test`, `make demo`, `make sanitize`, `make bench`,
# `make install`, `make package`. Each installs what it needs.
BUILD_DIR ?= build
# Optimised, without debug information; RelWithDebInfo or Debug give it.
BUILD_TYPE ?= Release
JOBS ?= $(shell nproc)
# Most tests wait on timers, tunnels and child processes rather than on the
# processor: twice as many run at once as there are build jobs.
TEST_JOBS ?= $(shell echo $$(( $(JOBS) * 2 )))
# Where `make install` puts the program (DESTDIR is honoured as well).
PREFIX ?= /usr/local

# Seconds per target of `make fuzz` (make sanitize runs each for 5).
FUZZ_SECONDS ?= 600

# The build's own progress lines, without make's "Entering directory" ones.
BUILD = cmake --build $(BUILD_DIR) -j $(JOBS)
QUIET = -- --no-print-directory
CMAKE_CONFIGURE = cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) -DCMAKE_INSTALL_PREFIX=$(PREFIX)

.PHONY: all deps deps-build deps-package configure configure-build build build-all test sanitize fuzz demo bench install \
	package clean

all: build

# What building needs; `deps` adds what the tests, the demo, the
# benchmarks and the package need.
deps-build:
	@./scripts/install-deps.sh build

deps:
	@./scripts/install-deps.sh test

deps-package:
	@./scripts/install-deps.sh package

# The program alone: only what building needs, no tests.
configure-build: deps-build
	@$(CMAKE_CONFIGURE) -DKESTREL_TESTS=OFF >/dev/null

build: configure-build
	@$(BUILD) $(QUIET)

# The program, the tests and their tools.
configure: deps
	@$(CMAKE_CONFIGURE) -DKESTREL_TESTS=ON >/dev/null

build-all: configure
	@$(BUILD) $(QUIET)

# Every test, the fuzz targets' seed corpora among them.
test: build-all
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(TEST_JOBS)

# Unit tests under AddressSanitizer and UndefinedBehaviorSanitizer
# (build-asan), the threaded tests under ThreadSanitizer (build-tsan), and a
# brief run of each fuzz target (build-fuzz, clang with both sanitizers).
sanitize: deps
	@JOBS=$(JOBS) ./scripts/sanitize.sh
	@JOBS=$(JOBS) ./scripts/fuzz.sh 5

fuzz: deps
	@JOBS=$(JOBS) ./scripts/fuzz.sh $(FUZZ_SECONDS)

# Only the program and the stand-in controller the demo runs.
demo: configure
	@$(BUILD) --target kestrel kestrel-test-controller $(QUIET)
	@./scripts/demo.sh $(BUILD_DIR)/kestrel

bench: configure
	@$(BUILD) --target kestrel kestrel-test-controller kestrel_runtime_bench kestrel_scale_bench kestrel_memory_floor kestrel_read_files kestrel_idle_floor kestrel-http $(QUIET)
	@./bench/run.sh $(BUILD_DIR)/kestrel

install: build
	DESTDIR="$(DESTDIR)" cmake --install $(BUILD_DIR) --prefix $(PREFIX)

# The Debian package, build/kestrel_<version>_<arch>.deb (installs to /usr).
package: deps-package build
	cd $(BUILD_DIR) && cpack -G DEB

clean:
	rm -rf $(BUILD_DIR) build-fuzz build-asan build-tsan
