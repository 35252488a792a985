# Two entry points: `make test` and `make demo`. Both install what they need.
BUILD_DIR ?= build
JOBS ?= $(shell nproc)

# Seconds per target of `make fuzz` (make test runs each for 5).
FUZZ_SECONDS ?= 600

.PHONY: all deps configure build test fuzz demo bench clean

all: build

deps:
	@./scripts/install-deps.sh

configure: deps
	@cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null

build: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS)

test: build
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS)
	@JOBS=$(JOBS) ./scripts/fuzz.sh 5

fuzz: deps
	@JOBS=$(JOBS) ./scripts/fuzz.sh $(FUZZ_SECONDS)

demo: build
	@./scripts/demo.sh $(BUILD_DIR)/kestrel

bench: build
	@./bench/run.sh $(BUILD_DIR)/kestrel

clean:
	rm -rf $(BUILD_DIR) build-fuzz
