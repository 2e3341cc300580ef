# Front door. `make demo` shows the driver against the simulator; `make test`
# runs the whole suite (plain build, then AddressSanitizer+UBSan).
# `make check` runs the plain build's tests only, for quick turns.
JOBS ?= $(shell nproc)
CTEST = ctest --output-on-failure -j $(JOBS)

.PHONY: all build check test test-asan clean fuzz soak test-tsan

all: build

build:
	cmake --preset default >/dev/null
	cmake --build --preset default -j $(JOBS)

check: build
	$(CTEST) --test-dir build

test-asan:
	cmake --preset asan >/dev/null
	cmake --build --preset asan -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  $(CTEST) --test-dir build-asan

test: check test-asan

# Builds the fuzzers (clang) and runs each for FUZZ_SECONDS as a smoke run;
# fuzz/run.sh runs them for longer (see README, Reliability).
FUZZ_SECONDS ?= 25
fuzz:
	cmake --preset fuzz >/dev/null
	cmake --build build-fuzz --target fuzzers -j 2
	fuzz/run.sh $(FUZZ_SECONDS)

# The many-lines test under ThreadSanitizer.
test-tsan:
	cmake --preset tsan >/dev/null
	cmake --build build-tsan --target many_lines_tests -j 2
	TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 $(CTEST) --test-dir build-tsan -R '^ManyLines\.'

# The long soak: SOAK_TRANSACTIONS against the simulator with 10 % faults.
SOAK_TRANSACTIONS ?= 100000
soak: build
	build/tests/reliability/tavro_soak --transactions $(SOAK_TRANSACTIONS)

clean:
	rm -rf build build-asan build-tsan build-clang build-fuzz build-debug build-win
