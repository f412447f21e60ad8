# The commands people type. Each one installs what it needs first.
SHELL := /bin/bash
JOBS ?= $(shell nproc)
FLASHER ?= openocd
SECONDS_ARG ?=
# Build options for every tree: the sensor's bus address (0x76 or 0x77) and the report's
# humidity line (ON or OFF). Each is passed on every configure, empty when not given, so a tree
# falls back to the board header's value whatever an earlier run left in its cache.
SENSOR_ADDRESS ?=
REPORT_HUMIDITY ?=
PRESET_ARGS := -DSENSOR_ADDRESS=$(SENSOR_ADDRESS) -DREPORT_HUMIDITY=$(REPORT_HUMIDITY)

.PHONY: all deps test arm host host-asan host-clang run run-host debug-emu bench verify-format lint
.PHONY: arm-debug host-tree version release
.PHONY: format flash clean mutants debug monitor help soak memcheck wires

## build the ARM image and the host tree
##= JOBS SENSOR_ADDRESS REPORT_HUMIDITY
all: arm host

## install the Debian packages the build and the tests need, only those missing
deps:
	@scripts/install-deps

## build the ARM image build/arm/firmware (.bin, .hex, .map)
##= JOBS SENSOR_ADDRESS REPORT_HUMIDITY
arm: deps
	cmake --preset arm $(PRESET_ARGS) >/dev/null
	cmake --build build/arm -j$(JOBS)

## build the debug image build/arm-debug/firmware (-Og -g3: gdb sees every local)
##= JOBS SENSOR_ADDRESS REPORT_HUMIDITY
arm-debug: deps
	cmake --preset arm-debug $(PRESET_ARGS) >/dev/null
	cmake --build build/arm-debug -j$(JOBS)

## build the host tree: tests, firmware-host, board-emulator
##= JOBS SENSOR_ADDRESS REPORT_HUMIDITY
host: deps
	cmake --preset host $(PRESET_ARGS) >/dev/null
	cmake --build build/host -j$(JOBS)

## build the host tree under AddressSanitizer and UndefinedBehaviorSanitizer
##= JOBS SENSOR_ADDRESS REPORT_HUMIDITY
host-asan: deps
	cmake --preset host-asan $(PRESET_ARGS) >/dev/null
	cmake --build build/host-asan -j$(JOBS)

# The host build with clang instead of GCC, and its tests.
## the host tree built with clang instead of GCC, and its tests
##= JOBS SENSOR_ADDRESS REPORT_HUMIDITY
host-clang: deps
	cmake --preset host-clang $(PRESET_ARGS) >/dev/null
	cmake --build build/host-clang -j$(JOBS)
	ctest --preset host-clang -j$(JOBS)

# Every test, each in one tree: the ARM image first, since the emulator tests run it; the tests
# labelled host-tree (long image runs, commands naming build/host) in the host tree, which builds
# only what they need; all others under the sanitizers. `ctest --preset host` runs them all.
# Each tree's tests run while the next tree compiles (scripts/lib/test-trees).
## build the arm, arm-debug and host-asan trees and run every test once
##= JOBS SENSOR_ADDRESS REPORT_HUMIDITY
test: arm arm-debug
	@scripts/lib/test-trees $(JOBS) $(PRESET_ARGS)

## build what the host tree's share of make test needs
##= JOBS SENSOR_ADDRESS REPORT_HUMIDITY
host-tree: deps
	cmake --preset host $(PRESET_ARGS) >/dev/null
	cmake --build build/host -j$(JOBS) --target host-tree-tests

# The ARM image on the emulated board with a simulated BME280, in real time, until Ctrl-C.
# Standard output carries only the firmware's serial bytes: the build talks on standard error.
## the ARM image on the emulated board with a simulated BME280, in real time
##= SECONDS_ARG="--seconds N" JOBS SENSOR_ADDRESS REPORT_HUMIDITY
run: deps
	@cmake --preset arm $(PRESET_ARGS) >/dev/null && cmake --build build/arm -j$(JOBS) --target firmware >&2
	@cmake --preset host $(PRESET_ARGS) >/dev/null && cmake --build build/host -j$(JOBS) --target board-emulator >&2
	@build/host/board-emulator build/arm/firmware --chip bme280 --realtime \
		$(if $(SENSOR_ADDRESS),--address $(SENSOR_ADDRESS)) $(SECONDS_ARG)

# The image make debug-emu and make debug load: the tree arm-debug (default, -Og -g3) or arm (the
# shipped -Os image), as in make debug-emu DEBUG_IMAGE=arm.
DEBUG_IMAGE ?= arm-debug
DEBUG_ELF = build/$(DEBUG_IMAGE)/firmware
debug_image_tree = $(if $(filter arm arm-debug,$(DEBUG_IMAGE)),$(DEBUG_IMAGE),$(error \
  DEBUG_IMAGE is arm-debug or arm, not '$(DEBUG_IMAGE)'))

# GDB_PORT=N picks the port (default: a free one).
## the debug image on the emulated board, halted at reset, gdb-multiarch attached
##= SECONDS_ARG GDB_PORT DEBUG_IMAGE JOBS SENSOR_ADDRESS REPORT_HUMIDITY
debug-emu: deps
	@cmake --preset $(debug_image_tree) $(PRESET_ARGS) >/dev/null && \
	  cmake --build build/$(DEBUG_IMAGE) -j$(JOBS) --target firmware >&2
	@cmake --preset host $(PRESET_ARGS) >/dev/null && cmake --build build/host -j$(JOBS) --target board-emulator >&2
	@IMAGE=$(DEBUG_ELF) scripts/debug-emu --chip bme280 $(if $(SENSOR_ADDRESS),--address $(SENSOR_ADDRESS)) \
	  $(SECONDS_ARG)

## the same sources built for the host against the same simulated sensor
##= SECONDS_ARG JOBS
run-host: deps
	@cmake --preset host $(PRESET_ARGS) >/dev/null && cmake --build build/host -j$(JOBS) --target firmware-host >&2
	@build/host/firmware-host --chip bme280 --realtime $(SECONDS_ARG)

## benchmarks: one bmp280_read_fixed pass, and how long bmp280_init can take
##= JOBS
bench: deps
	cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
	cmake --build build/bench -j$(JOBS) --target bmp280-bench init-worst-case
	build/bench/bench/bmp280-bench
	build/bench/bench/init-worst-case

# The emulator as a judge: one firmware mistake at a time, built and run on it (scripts/mutants).
# MUTANTS=name... runs a subset; MUTANTS_JOBS=N sets the parallel builds (default: half the cores).
MUTANTS ?=
## the emulator as a judge: every firmware mistake in scripts/mutants caught
##= MUTANTS="name..." MUTANTS_JOBS
mutants: deps
	scripts/mutants $(if $(MUTANTS_JOBS),-j $(MUTANTS_JOBS)) $(MUTANTS)

# HOURS of emulated time on the real image over parallel emulators (SOAK_JOBS, default all
# cores), each with a seeded random fault schedule; scripts/serial-check judges every capture.
# SEED=N repeats a soak. Captures and summaries stay in build/soak/.
HOURS ?= 24
## emulated hours with random faults, judged by scripts/serial-check
##= HOURS (default 24) SOAK_JOBS SEED JOBS
soak: arm host
	scripts/soak --hours $(HOURS) --jobs $(or $(SOAK_JOBS),$(JOBS)) $(if $(SEED),--seed $(SEED))

# A short emulated session as a logic analyser sees it: build/wires.vcd, a picture of the first
# reading with sigrok's decoded annotations (build/wires.png) and a PulseView session
# (build/wires.pvs). FAULT=stuck:1 (any --fault rule) adds a fault; its recovery is drawn too.
FAULT ?=
WIRES_SECONDS ?= 3
## the emulated wires as a logic analyser sees them: build/wires.vcd, .png, .pvs
##= FAULT=RULE WIRES_SECONDS JOBS SENSOR_ADDRESS REPORT_HUMIDITY
wires: deps
	@cmake --preset arm $(PRESET_ARGS) >/dev/null && cmake --build build/arm -j$(JOBS) --target firmware >&2
	@cmake --preset host $(PRESET_ARGS) >/dev/null && cmake --build build/host -j$(JOBS) --target board-emulator >&2
	build/host/board-emulator build/arm/firmware --chip bme280 --seconds $(WIRES_SECONDS) \
	  $(if $(SENSOR_ADDRESS),--address $(SENSOR_ADDRESS)) $(if $(FAULT),--fault $(FAULT)) \
	  --wires build/wires.vcd >/dev/null
	scripts/wires plot build/wires.vcd build/wires.png
	scripts/wires session build/wires.vcd build/wires.pvs

## peak memory of firmware-host and board-emulator at 1, 6, 24 emulated hours
##= JOBS
memcheck: arm host
	host/measure-memory

# The report formatter against the C library's snprintf on every float with |f| <= 2^24, on all
# cores (Release build of its own); prints the count compared and the mismatches.
## the report formatter against snprintf on every float |f| <= 2^24
##= JOBS
verify-format: deps
	cmake -S . -B build/verify -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
	cmake --build build/verify -j$(JOBS) --target verify-format
	build/verify/tests/format/verify-format

# Writes the image to a board; FLASHER=openocd (default), st-flash or dfu-util.
## write the image to a board
##= FLASHER=openocd|st-flash|dfu-util JOBS SENSOR_ADDRESS REPORT_HUMIDITY
flash: arm
	@scripts/install-deps --board
	FLASHER=$(FLASHER) scripts/flash build/arm/firmware.bin

# clang-tidy and cppcheck over our own sources.
## clang-tidy and cppcheck over our sources
##= JOBS
lint: deps
	scripts/lint -j$(JOBS)

## clang-format over the sources
format: deps
	git ls-files '*.cpp' '*.h' | xargs clang-format -i

## VERSION, the version string this tree builds in, and that of each image built
version:
	@scripts/version

# The shipped image (build/arm), not the debug image; a build from a dirty tree is warned about.
## dist/: firmware-VERSION.elf .bin .hex .map, SHA256SUMS, release notes
release: arm
	@scripts/release build/arm dist

## remove every build tree
clean:
	rm -rf build

# ---- on a board ----------------------------------------------------------------------------
DEBUGGER ?= openocd
MONITOR_SECONDS ?= 60
# What the emulated board sees: by default a minute of changing weather; "--conditions day" is
# the built-in 24 h profile (with MONITOR_SECONDS=86400).
MONITOR_ARGS ?= --conditions scenario/profiles/minute.csv
PORT ?=

## debugger server and gdb-multiarch on the debug image, on a real board
##= DEBUGGER=openocd|st-util DEBUG_IMAGE JOBS SENSOR_ADDRESS REPORT_HUMIDITY
debug: deps
	@cmake --preset $(debug_image_tree) $(PRESET_ARGS) >/dev/null && \
	  cmake --build build/$(DEBUG_IMAGE) -j$(JOBS) --target firmware >&2
	@scripts/install-deps --board
	DEBUGGER=$(DEBUGGER) scripts/debug $(DEBUG_ELF)

## the emulated board (or PORT's) into scripts/monitor: build/monitor.csv, .png
##= PORT MONITOR_SECONDS MONITOR_ARGS JOBS SENSOR_ADDRESS REPORT_HUMIDITY
monitor: deps
ifeq ($(PORT),)
	@cmake --preset arm $(PRESET_ARGS) >/dev/null && cmake --build build/arm -j$(JOBS) --target firmware >&2
	@cmake --preset host $(PRESET_ARGS) >/dev/null && cmake --build build/host -j$(JOBS) --target board-emulator >&2
	@set -o pipefail; build/host/board-emulator build/arm/firmware --chip bme280 --timestamps \
	  --seconds $(MONITOR_SECONDS) $(MONITOR_ARGS) \
	  | scripts/monitor --csv build/monitor.csv --plot build/monitor.png
else
	scripts/monitor --port $(PORT) --csv build/monitor.csv --plot build/monitor.png
endif

## this list, from the "## " and "##= " lines above each rule
help:
	@awk '/^## / { text = substr($$0, 4); vars = ""; next } \
	  /^##= / { vars = substr($$0, 5); next } \
	  /^[a-z][a-z-]*:/ && text != "" { sub(/:.*/, ""); printf "  make %-14s %s\n", $$0, text; \
	    if (vars != "") printf "  %-19s %s\n", "", vars } \
	  { text = ""; vars = "" }' $(firstword $(MAKEFILE_LIST))
