# Front door. `make demo` shows the driver against the simulator; `make test`
# runs the whole suite (plain build, then AddressSanitizer+UBSan).
# `make check` runs the plain build's tests only, for quick turns.
JOBS ?= $(shell nproc)
CTEST = ctest --output-on-failure -j $(JOBS)

.PHONY: all build check test test-asan clean demo

all: build

build:
	cmake --preset default >/dev/null
	cmake --build --preset default -j $(JOBS)

# Builds only the command-line host and the module, then runs the session.
demo:
	cmake --preset default >/dev/null
	cmake --build --preset default -j $(JOBS) --target tavro_cli
	tools/cli/demo.sh build/bin/tavro

check: build
	$(CTEST) --test-dir build

test-asan:
	cmake --preset asan >/dev/null
	cmake --build --preset asan -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  $(CTEST) --test-dir build-asan

test: check test-asan

clean:
	rm -rf build build-asan build-tsan build-clang build-fuzz build-debug build-win
