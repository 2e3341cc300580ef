# Front door. `make demo` shows the driver against the simulator; `make test`
# runs the whole suite (plain build, then AddressSanitizer+UBSan).
# `make check` runs the plain build's tests only, for quick turns.
JOBS ?= $(shell nproc)
CTEST = ctest --output-on-failure -j $(JOBS)

.PHONY: all build check test test-asan clean demo windows test-windows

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
