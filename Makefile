# Front door.
#   make demo    a short session against the simulated PLC
#   make test    the whole suite: plain build, ASan+UBSan, the many-lines test
#                under ThreadSanitizer, fuzzer smoke runs, the Windows build
#                and its Wine tests, and the demo itself
#   make check   the plain build's tests only, for quick turns
# Both demo and test first install missing Debian packages (scripts/install-deps.sh).
JOBS ?= $(shell nproc)
CTEST = ctest --output-on-failure -j $(JOBS)

.PHONY: all deps deps-test build check test test-asan test-tsan fuzz soak demo bench \
        windows test-windows clean

all: build

deps:
	scripts/install-deps.sh build

deps-test:
	scripts/install-deps.sh test

build: deps
	cmake --preset default >/dev/null
	cmake --build --preset default -j $(JOBS)

check: build
	$(CTEST) --test-dir build

demo: deps
	cmake --preset default >/dev/null
	cmake --build --preset default -j $(JOBS) --target tavro_cli
	tools/cli/demo.sh build/bin/tavro

test: deps-test
	$(MAKE) check
	$(MAKE) demo
	$(MAKE) test-asan
	$(MAKE) test-tsan
	$(MAKE) fuzz
	$(MAKE) test-windows

test-asan:
	cmake --preset asan >/dev/null
	cmake --build --preset asan -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  $(CTEST) --test-dir build-asan

# The many-lines test under ThreadSanitizer.
test-tsan:
	cmake --preset tsan >/dev/null
	cmake --build build-tsan --target many_lines_tests -j $(JOBS)
	TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 $(CTEST) --test-dir build-tsan -R '^ManyLines\.'

# Builds the fuzzers (clang) and runs each for FUZZ_SECONDS as a smoke run;
# fuzz/run.sh runs them for longer (see README, Reliability).
FUZZ_SECONDS ?= 25
fuzz:
	cmake --preset fuzz >/dev/null
	cmake --build build-fuzz --target fuzzers -j $(JOBS)
	fuzz/run.sh $(FUZZ_SECONDS)

# The long soak: SOAK_TRANSACTIONS against the simulator with 10 % faults.
SOAK_TRANSACTIONS ?= 100000
soak: build
	build/tests/reliability/tavro_soak --transactions $(SOAK_TRANSACTIONS)

# Benchmarks (figures in README, Performance).
bench: build
	build/bench/serial_bench
	build/bench/protocol_bench
	build/bench/many_lines_bench
	build/bench/plan_bench
	build/bench/plan_bench --model ps306 --turnaround-ms 10

# Windows: the 32-bit tavro.dll and its stand-in host palvex.exe (build-win).
# The packages are listed in README; nothing is installed here.
WIN_CONFIGURE = cmake -G Ninja -S tools/win -DCMAKE_BUILD_TYPE=RelWithDebInfo

windows:
	$(WIN_CONFIGURE) -B build-win -DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/cmake/mingw-i686.cmake >/dev/null
	cmake --build build-win -j $(JOBS)

# The Windows tests: the images of both builds checked with objdump, and the
# 64-bit build run under wine64 (this kind of machine runs no 32-bit code).
test-windows: windows
	$(WIN_CONFIGURE) -B build-win64 -DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/cmake/mingw-x86_64.cmake >/dev/null
	cmake --build build-win64 -j $(JOBS)
	cmake -G Ninja -S . -B build-wine -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAVRO_WINE_TESTS=ON \
	  -DTAVRO_WIN32_DIR=$(CURDIR)/build-win -DTAVRO_WIN64_DIR=$(CURDIR)/build-win64 >/dev/null
	cmake --build build-wine -j $(JOBS) --target windows_tests
	ctest --test-dir build-wine --output-on-failure -L windows

clean:
	rm -rf build build-asan build-tsan build-clang build-fuzz build-debug build-win build-win64 build-wine
