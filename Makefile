# kelvora — build, test and demo entry points.
BUILD_DIR ?= build
SAN_BUILD_DIR ?= build-san
TSAN_BUILD_DIR ?= build-tsan
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?= -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKELVORA_WERROR=ON
# The test programs whose code runs threads (parallel price downloads, the streaming HTTP
# source, the status spinner): the only ones built and run under ThreadSanitizer.
TSAN_PROGRAMS ?= platform;aws;term
CTEST ?= ctest --output-on-failure -j $(JOBS)
SAN_ENV = ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
TSAN_ENV = TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1

.PHONY: all deps test-deps build build-tests build-san build-tsan test test-fast test-normal test-san test-tsan \
	demo run bench clean

all: build

deps:
	scripts/install-deps

test-deps:
	scripts/install-deps --test
	scripts/install-test-peers

$(BUILD_DIR)/build.ninja:
	cmake -S . -B $(BUILD_DIR) $(CMAKE_FLAGS)

$(SAN_BUILD_DIR)/build.ninja:
	cmake -S . -B $(SAN_BUILD_DIR) $(CMAKE_FLAGS) -DKELVORA_SANITIZE=address -DKELVORA_BENCH=OFF

$(TSAN_BUILD_DIR)/build.ninja:
	cmake -S . -B $(TSAN_BUILD_DIR) $(CMAKE_FLAGS) -DKELVORA_SANITIZE=thread -DKELVORA_BENCH=OFF \
	  "-DKELVORA_TEST_PROGRAMS=$(TSAN_PROGRAMS)"

build: deps $(BUILD_DIR)/build.ninja
	cmake --build $(BUILD_DIR) -j $(JOBS)

# Each configuration builds only what its tests run: the test programs, kelvora and
# generate_sample (no benchmarks).
build-tests: deps $(BUILD_DIR)/build.ninja
	cmake --build $(BUILD_DIR) -j $(JOBS) --target kelvora_test_programs

build-san: deps $(SAN_BUILD_DIR)/build.ninja
	cmake --build $(SAN_BUILD_DIR) -j $(JOBS) --target kelvora_test_programs

build-tsan: deps $(TSAN_BUILD_DIR)/build.ninja
	cmake --build $(TSAN_BUILD_DIR) -j $(JOBS) --target kelvora_test_programs

# Test tiers (ctest labels): unit (in-process only), loopback (servers inside the test
# process), peer (moto, s3rver, azurite, az, gcloud, Chromium, the kelvora binary, tool scripts).
# Every tier runs once in the normal build; unit and loopback again under ASan + UBSan, and
# those of the threaded programs under TSan.
test: test-deps build-tests build-san build-tsan
	$(CTEST) --test-dir $(BUILD_DIR)
	$(SAN_ENV) $(CTEST) --test-dir $(SAN_BUILD_DIR) -L '^(unit|loopback)$$'
	$(TSAN_ENV) $(CTEST) --test-dir $(TSAN_BUILD_DIR) -L '^(unit|loopback)$$'

# The unit tier of the normal build: seconds, no peers needed.
test-fast: build-tests
	$(CTEST) --test-dir $(BUILD_DIR) -L '^unit$$'

test-normal: build-tests
	$(CTEST) --test-dir $(BUILD_DIR)

test-san: build-san
	$(SAN_ENV) $(CTEST) --test-dir $(SAN_BUILD_DIR) -L '^(unit|loopback)$$'

test-tsan: build-tsan
	$(TSAN_ENV) $(CTEST) --test-dir $(TSAN_BUILD_DIR) -L '^(unit|loopback)$$'

# The demo needs the program alone: tests and benchmarks are built by `make test` / `make bench`.
demo: deps $(BUILD_DIR)/build.ninja
	cmake --build $(BUILD_DIR) -j $(JOBS) --target kelvora
	scripts/run-demo $(BUILD_DIR)/kelvora

run: demo

bench: build
	scripts/run-benchmarks $(BUILD_DIR)

clean:
	rm -rf $(BUILD_DIR) $(SAN_BUILD_DIR) $(TSAN_BUILD_DIR)
