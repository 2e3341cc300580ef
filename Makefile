# Front door.
#   make build   configure and build everything (binaries in build/bin)
#   make tools   build only what cmake --install installs: the module, the
#                host library, tavro, tavro-sim, tavro-gateway and the man pages
#   make install PREFIX=/opt/tavro
#                make tools, then install into PREFIX (default /usr/local)
#   make package make tools, then the Debian packages tavro, tavro-gateway and
#                libtavro-host-dev in build/packages
#   make demo    build the module, tavro and tavro-sim, then a short session
#                against the simulated PLC
#   make test    the whole suite: plain build, the UART tests in a QEMU guest,
#                ASan+UBSan, the many-lines, gateway and device-server tests under ThreadSanitizer, fuzzer
#                smoke runs, the Windows build and its Wine tests, and the demo
#                itself
#   make check   the plain build's tests only, for quick turns
#   make format  formats the C and C++ sources (.clang-format); make test
#                fails on sources that are not formatted (format-check)
#   make test-uart  the serial layer and the module on a real UART driver, in
#                a QEMU guest (installs QEMU and fetches a kernel when missing)
#   make test-windows  the Windows builds, their tests under Wine; the 32-bit
#                ones in a QEMU guest where this machine runs no 32-bit code
# Both demo and test first install missing Debian packages (scripts/install-deps.sh).
JOBS ?= $(shell nproc)
CTEST = ctest --output-on-failure -j $(JOBS)

FORMATTED = $(shell git ls-files '*.c' '*.cpp' '*.h' '*.hpp')

.PHONY: all deps deps-test build tools install package check format format-check test test-asan test-tsan test-uart fuzz soak demo bench \
        windows test-windows clean

all: build

deps:
	scripts/install-deps.sh build

deps-test:
	scripts/install-deps.sh test

build: deps
	cmake --preset default >/dev/null
	cmake --build --preset default -j $(JOBS)

tools: deps
	cmake --preset default >/dev/null
	cmake --build --preset default -j $(JOBS) --target tavro tavro_host tavro_cli tavro-sim tavro-gateway man

PREFIX ?= /usr/local
install: tools
	cmake --install build --prefix $(PREFIX)

package: tools
	cpack --config build/CPackConfig.cmake
	@ls build/packages/*.deb

check: build
	$(CTEST) --test-dir build

# The module, the host library, tavro and tavro-sim: what the demo runs. The
# gateway and the man pages are left out; make install builds them first.
demo: deps
	cmake --preset default >/dev/null
	cmake --build --preset default -j $(JOBS) --target tavro tavro_host tavro_cli tavro-sim
	tools/cli/demo.sh build/bin/tavro

format:
	clang-format -i $(FORMATTED)

format-check:
	@clang-format --dry-run --Werror $(FORMATTED) || \
	  { echo "sources not formatted: run make format" >&2; exit 1; }

test: deps-test
	$(MAKE) format-check
	$(MAKE) check
	$(MAKE) test-uart UART_FLAGS=--skip-if-unable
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

# The serial layer and the module on the 8250 UART of a Linux guest under
# QEMU, the simulator on the host's end of its line (tests/uart/run-guest.sh).
# Within make test a machine that cannot run the guest is skipped with the
# reason.
test-uart: deps
	cmake --preset default >/dev/null
	cmake --build --preset default -j $(JOBS) --target uart_guest
	tests/uart/run-guest.sh $(UART_FLAGS) build

# The threaded parts under ThreadSanitizer: many lines in one process, and
# the gateway (its line, broker and Modbus threads) against the real broker.
test-tsan:
	cmake --preset tsan >/dev/null
	cmake --build build-tsan --target many_lines_tests gateway_tests host_tests gateway_device_server_tests \
	  gateway_modbus_tests -j $(JOBS)
	TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 $(CTEST) --test-dir build-tsan \
	  -R '^(ManyLines|GatewayValues|GatewayTest|ModbusTest|DeviceServer|DeviceServerRfc2217|Ser2netRfc2217|Modes/Ser2netLine|Modes/GatewayThroughSer2net)[./]'

# Builds the fuzzers (clang) and runs each for FUZZ_SECONDS as a smoke run;
# fuzz/run.sh runs them for longer (see README, Reliability). Then a seeded
# storm of GATEWAY_FUZZ_MESSAGES set messages and one of GATEWAY_FUZZ_FRAMES Modbus TCP
# frames against a running tavro-gateway.
FUZZ_SECONDS ?= 25
GATEWAY_FUZZ_MESSAGES ?= 30000
GATEWAY_FUZZ_FRAMES ?= 100000
fuzz:
	cmake --preset fuzz >/dev/null
	cmake --build build-fuzz --target fuzzers -j $(JOBS)
	fuzz/run.sh $(FUZZ_SECONDS)
	cmake --preset default >/dev/null
	cmake --build --preset default -j $(JOBS) --target gateway_fuzz_tests
	TAVRO_GATEWAY_FUZZ_MESSAGES=$(GATEWAY_FUZZ_MESSAGES) TAVRO_GATEWAY_FUZZ_FRAMES=$(GATEWAY_FUZZ_FRAMES) build/tests/gateway/gateway_fuzz_tests

# The long soak: SOAK_TRANSACTIONS against the simulator with 10 % faults.
SOAK_TRANSACTIONS ?= 100000
# Then the same on lines that keep time, with late and doubled answers.
SOAK_PACED_TRANSACTIONS ?= 20000
soak: build
	build/tests/reliability/tavro_soak --transactions $(SOAK_TRANSACTIONS)
	build/tests/reliability/tavro_soak --transactions $(SOAK_PACED_TRANSACTIONS) --paced 1

# Benchmarks (figures in README, Performance).
bench: build
	build/bench/serial_bench
	build/bench/protocol_bench
	build/bench/many_lines_bench
	build/bench/plan_bench
	build/bench/plan_bench --model ps306 --turnaround-ms 10
	build/bench/device_server_bench
	build/bench/gateway_bench
	build/bench/modbus_bench

# Windows: the 32-bit tavro.dll and its stand-in host palvex.exe (build-win),
# with the host module PALVEX.EXE. The packages are listed in README; nothing
# is installed here.
# $(call win-build,DIR,ARCH,HOST_MODULE): configure and build tools/win.
define win-build
	cmake -G Ninja -S tools/win -B $(1) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/cmake/mingw-$(2).cmake -DTAVRO_HOST_MODULE=$(3) >/dev/null
	cmake --build $(1) -j $(JOBS)
endef

windows:
	$(call win-build,build-win,i686,PALVEX.EXE)

# The Windows tests: the images of all four builds (32- and 64-bit, host
# module PALVEX.EXE or PALVEX.DLL) checked with objdump; the 64-bit builds run
# under wine64; the 32-bit builds run under Wine's 32-bit loader, on this
# machine where scripts/win32-probe.sh finds that it runs 32-bit code, else in
# a QEMU guest whose kernel does (tests/windows/run-win32.sh; its kernel and
# root image are kept in WIN32_GUEST_DIR/cache). One line says where the
# 32-bit run ran and what came out, or why it was skipped.
WIN32_GUEST_DIR ?= build/win32-guest
test-windows: windows
	$(call win-build,build-win-dll,i686,PALVEX.DLL)
	$(call win-build,build-win64,x86_64,PALVEX.EXE)
	$(call win-build,build-win64-dll,x86_64,PALVEX.DLL)
	cmake -G Ninja -S . -B build-wine -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAVRO_WINE_TESTS=ON \
	  -DTAVRO_WINE32_RUN=OFF -DTAVRO_WIN32_DIR=$(CURDIR)/build-win -DTAVRO_WIN32_DLL_DIR=$(CURDIR)/build-win-dll \
	  -DTAVRO_WIN64_DIR=$(CURDIR)/build-win64 -DTAVRO_WIN64_DLL_DIR=$(CURDIR)/build-win64-dll >/dev/null
	cmake --build build-wine -j $(JOBS) --target windows_tests tavro-sim
	@status=0; \
	ctest --test-dir build-wine --output-on-failure -L windows || status=1; \
	tests/windows/run-win32.sh build-wine build-win build-win-dll $(WIN32_GUEST_DIR) || status=1; \
	exit $$status

clean:
	rm -rf build build-asan build-tsan build-clang build-fuzz build-debug build-win build-win-dll build-win64 \
	  build-win64-dll build-wine
