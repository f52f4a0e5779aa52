# make test: installs what is missing, builds, runs every test.
# make demo: runs the plugin end to end under hostsim against the bundled fakes.
# make sanitize / make tsan / make fuzz: the long checks, outside make test.
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: all deps configure build test demo bench sanitize tsan fuzz soak clean

all: build

deps:
	@bash scripts/install-deps

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS)

configure: $(BUILD)/build.ninja

build: deps configure
	cmake --build $(BUILD) -j $(JOBS)

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

demo: build
	@bash scripts/demo $(BUILD)

bench: build
	@bash scripts/install-deps --bench
	@bash scripts/bench $(BUILD)

# ASan+UBSan build in build-asan and the whole test suite under it.
sanitize: deps
	@JOBS=$(JOBS) bash scripts/sanitize

# ThreadSanitizer build in build-tsan and the tests of the concurrent pieces.
tsan: deps
	@JOBS=$(JOBS) bash scripts/tsan

# 10,000 queries at 64 concurrent calls through the real executable, and a
# thousand faulted calls that must leave no descriptors or threads behind.
soak: build
	cd $(BUILD) && KV_SOAK=1 ./test_e2e --gtest_filter='Soak.*:FaultMatrix.NoGrowthAcrossFaultedCalls'

# Every fuzz target under AFL++ for FUZZ_SECONDS (default 120) each.
fuzz:
	@bash scripts/install-deps --fuzz
	@JOBS=$(JOBS) bash scripts/fuzz

clean:
	rm -rf $(BUILD)
