# The commands people type. Each one installs what it needs first.
SHELL := /bin/bash
JOBS ?= $(shell nproc)
FLASHER ?= openocd
SECONDS_ARG ?=

.PHONY: all deps test arm host host-asan run run-host debug-emu bench lint format flash clean mutants

all: arm host

deps:
	@scripts/install-deps

arm: deps
	cmake --preset arm >/dev/null
	cmake --build build/arm -j$(JOBS)

host: deps
	cmake --preset host >/dev/null
	cmake --build build/host -j$(JOBS)

host-asan: deps
	cmake --preset host-asan >/dev/null
	cmake --build build/host-asan -j$(JOBS)

# Every test of every build: the ARM image first, since the emulator tests run it.
test: arm host host-asan
	ctest --preset arm -j$(JOBS)
	ctest --preset host -j$(JOBS)
	ctest --preset host-asan -j$(JOBS)

# The ARM image on the emulated board with a simulated BME280, in real time, until Ctrl-C.
# Standard output carries only the firmware's serial bytes: the build talks on standard error.
run: deps
	@cmake --preset arm >/dev/null && cmake --build build/arm -j$(JOBS) >&2
	@cmake --preset host >/dev/null && cmake --build build/host -j$(JOBS) --target board-emulator >&2
	@build/host/board-emulator build/arm/firmware --chip bme280 --realtime $(SECONDS_ARG)

# The same, halted at the reset vector with gdb-multiarch attached (scripts/debug-emu).
# GDB_PORT=N picks the port (default: a free one).
debug-emu: deps
	@cmake --preset arm >/dev/null && cmake --build build/arm -j$(JOBS) >&2
	@cmake --preset host >/dev/null && cmake --build build/host -j$(JOBS) --target board-emulator >&2
	@scripts/debug-emu --chip bme280 $(SECONDS_ARG)

# The same sources built for the host, against the same simulated sensor.
run-host: deps
	@cmake --preset host >/dev/null && cmake --build build/host -j$(JOBS) --target firmware-host >&2
	@build/host/firmware-host --chip bme280 --realtime $(SECONDS_ARG)

bench: deps
	cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
	cmake --build build/bench -j$(JOBS) --target bmp280-bench
	build/bench/bench/bmp280-bench

# The emulator as a judge: one firmware mistake at a time, built and run on it (scripts/mutants).
# MUTANTS=name... runs a subset; MUTANTS_JOBS=N sets the parallel builds (default: half the cores).
MUTANTS ?=
mutants: deps
	scripts/mutants $(if $(MUTANTS_JOBS),-j $(MUTANTS_JOBS)) $(MUTANTS)

# Writes the image to a board; FLASHER=openocd (default), st-flash or dfu-util.
flash: arm
	FLASHER=$(FLASHER) scripts/flash build/arm/firmware.bin

# clang-tidy and cppcheck over our own sources.
lint: deps
	scripts/lint -j$(JOBS)

format: deps
	git ls-files '*.cpp' '*.h' | xargs clang-format -i

clean:
	rm -rf build
