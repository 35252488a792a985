# Two entry points: `make test` and `make demo`. Both install what they need.
BUILD_DIR ?= build
JOBS ?= $(shell nproc)
# Where `make install` puts the program (DESTDIR is honoured as well).
PREFIX ?= /usr/local

# Seconds per target of `make fuzz` (make test runs each for 5).
FUZZ_SECONDS ?= 600

CMAKE_CONFIGURE = cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_INSTALL_PREFIX=$(PREFIX)

.PHONY: all deps deps-build configure configure-build build build-all test fuzz demo bench install package clean

all: build

deps-build:
	@./scripts/install-deps.sh build

deps:
	@./scripts/install-deps.sh test

# The program alone: only what building needs, no tests.
configure-build: deps-build
	@$(CMAKE_CONFIGURE) -DKESTREL_TESTS=OFF >/dev/null

build: configure-build
	@cmake --build $(BUILD_DIR) -j $(JOBS)

# The program, the tests, their tools and the benchmarks.
configure: deps
	@$(CMAKE_CONFIGURE) -DKESTREL_TESTS=ON >/dev/null

build-all: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS)

test: build-all
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS)
	@JOBS=$(JOBS) ./scripts/fuzz.sh 5

fuzz: deps
	@JOBS=$(JOBS) ./scripts/fuzz.sh $(FUZZ_SECONDS)

demo: build-all
	@./scripts/demo.sh $(BUILD_DIR)/kestrel

bench: build-all
	@./bench/run.sh $(BUILD_DIR)/kestrel

install: build
	DESTDIR="$(DESTDIR)" cmake --install $(BUILD_DIR) --prefix $(PREFIX)

# The Debian package, build/kestrel_<version>_<arch>.deb (installs to /usr).
package: build
	cd $(BUILD_DIR) && cpack -G DEB

clean:
	rm -rf $(BUILD_DIR) build-fuzz
