BUILD ?= build
ASAN_BUILD ?= build-asan
# The deployable executable (scripts/dist/build) and where `make install` puts it.
DIST_BUILD ?= build-dist
PREFIX ?= /usr/local
CMAKE_FLAGS ?= -DCMAKE_BUILD_TYPE=RelWithDebInfo
CTEST_FLAGS ?= --output-on-failure -j2
# Fuzzing (tests/fuzz/README.md): clang with libFuzzer, ASan and UBSan.
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 60
# How long `make test` runs each fuzz target over its seeds.
FUZZ_TEST_SECONDS ?= 10
FUZZ_TARGETS ?=
FUZZ_CMAKE_FLAGS = -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++-14 \
	"-DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link -Wno-unknown-warning-option" -DKORVANE_SANITIZE=ON -DKORVANE_FUZZ=ON -DKORVANE_WERROR=OFF

.PHONY: all deps build run test test-asan fuzz fuzz-build bench clean dist install

all: build

deps:
	@scripts/install-deps

build: deps
	@cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS) -DKORVANE_DIST_BIN=$(abspath $(DIST_BUILD))/korvane >/dev/null
	@cmake --build $(BUILD)

run: build
	$(BUILD)/korvane -livedebug

# The dist smoke test (tests/dist) runs the deployable executable.
test: build dist
	@scripts/check-includes
	cd $(BUILD) && ctest $(CTEST_FLAGS)
	@$(MAKE) --no-print-directory fuzz FUZZ_SECONDS=$(FUZZ_TEST_SECONDS)

test-asan: deps
	@cmake -S . -B $(ASAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKORVANE_SANITIZE=ON >/dev/null
	@cmake --build $(ASAN_BUILD)
	cd $(ASAN_BUILD) && ASAN_OPTIONS=detect_leaks=0 ctest $(CTEST_FLAGS)

fuzz-build: deps
	@cmake -S . -B $(FUZZ_BUILD) -G Ninja $(FUZZ_CMAKE_FLAGS) >/dev/null
	@cmake --build $(FUZZ_BUILD) --target fuzz_targets

# Each target for FUZZ_SECONDS; FUZZ_TARGETS="a b" picks some.
fuzz: fuzz-build
	@tests/fuzz/run $(FUZZ_BUILD) $(FUZZ_SECONDS) $(FUZZ_TARGETS)

bench: build dist
	bench/run $(BUILD)

# One self-contained executable: $(DIST_BUILD)/korvane (README, "Deploying
# into a VM image").
dist: deps
	@scripts/dist/build $(DIST_BUILD)

install: dist
	cmake --install $(DIST_BUILD) --prefix $(PREFIX)

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(FUZZ_BUILD) $(DIST_BUILD)
