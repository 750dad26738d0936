# kelvora — build, test and demo entry points.
BUILD_DIR ?= build
SAN_BUILD_DIR ?= build-san
TSAN_BUILD_DIR ?= build-tsan
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?= -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKELVORA_WERROR=ON
# The test programs whose code runs threads (parallel price downloads, the streaming HTTP
# source, the status spinner, discovery with requests in flight, clouds scanned side by
# side, a dump written beside the summary): the only ones built and run under ThreadSanitizer.
TSAN_PROGRAMS ?= platform;aws;term;azure;gcp;engine;core
CTEST ?= ctest --output-on-failure -j $(JOBS)
SAN_ENV = ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
TSAN_ENV = TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1

BENCH_BUILD_DIR ?= build-bench

.PHONY: all deps test-deps build build-tests build-san build-tsan test test-fast test-normal test-san test-tsan \
	check-normal check-san check-tsan demo run bench clean

all: build

# install-deps runs once per make run: `make test` installs the test peers too, so there the
# build targets' `deps` is that same step; NO_DEPS=1 (scripts/test, which installs first)
# skips both.
ifneq ($(NO_DEPS),)
deps test-deps: ; @:
else ifneq ($(filter test,$(MAKECMDGOALS)),)
deps: test-deps
test-deps:
	scripts/install-deps --test
else
deps:
	scripts/install-deps
test-deps:
	scripts/install-deps --test
endif

$(BUILD_DIR)/build.ninja:
	cmake -S . -B $(BUILD_DIR) $(CMAKE_FLAGS) -DKELVORA_BENCH=OFF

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
	$(MAKE) check-normal check-san check-tsan NO_DEPS=1

# The unit tier of the normal build: seconds, no peers needed.
test-fast: build-tests
	$(CTEST) --test-dir $(BUILD_DIR) -L '^unit$$'

test-normal: build-tests
	$(MAKE) check-normal NO_DEPS=1

test-san: build-san
	$(MAKE) check-san NO_DEPS=1

test-tsan: build-tsan
	$(MAKE) check-tsan NO_DEPS=1

# The ctest runs alone, on what is built. Each leaves junit.xml in its build folder
# (scripts/check-peer-skips reads the normal one).
check-normal:
	$(CTEST) --test-dir $(BUILD_DIR) --output-junit junit.xml

check-san:
	$(SAN_ENV) $(CTEST) --test-dir $(SAN_BUILD_DIR) -L '^(unit|loopback)$$' --output-junit junit.xml

check-tsan:
	$(TSAN_ENV) $(CTEST) --test-dir $(TSAN_BUILD_DIR) -L '^(unit|loopback)$$' --output-junit junit.xml

# The demo needs the program alone: tests and benchmarks are built by `make test` / `make bench`.
demo: deps $(BUILD_DIR)/build.ninja
	cmake --build $(BUILD_DIR) -j $(JOBS) --target kelvora
	scripts/run-demo $(BUILD_DIR)/kelvora

run: demo

# Benchmarks build only here (KELVORA_BENCH is off elsewhere), in their own folder.
$(BENCH_BUILD_DIR)/build.ninja:
	cmake -S . -B $(BENCH_BUILD_DIR) $(CMAKE_FLAGS) -DKELVORA_BENCH=ON -DKELVORA_TESTS=OFF

bench: deps $(BENCH_BUILD_DIR)/build.ninja
	cmake --build $(BENCH_BUILD_DIR) -j $(JOBS)
	scripts/run-benchmarks $(BENCH_BUILD_DIR)

clean:
	rm -rf $(BUILD_DIR) $(SAN_BUILD_DIR) $(TSAN_BUILD_DIR) $(BENCH_BUILD_DIR)
