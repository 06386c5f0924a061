# Thin wrapper over CMake + Ninja.
#   make demo   build, create a sample mail area, purge about half of it
#   make test   build and run every test
BUILD ?= build
CMAKE_ARGS ?=
JOBS ?= $(shell nproc 2>/dev/null || echo 2)

.PHONY: all build test demo clean soak windows windows-test

all: build

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja $(CMAKE_ARGS)

build: $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

demo: build
	sh tools/demo.sh $(BUILD)

clean:
	rm -rf $(BUILD)

# The concurrency soak (not part of "make test" nor of CI): several purges
# and a writer on one mail area at once, then the integrity check.
#   make soak SOAK_ARGS="--rounds 50 --purgers 4"
SOAK_BUILD ?= build-soak
SOAK_ARGS ?=
soak:
	cmake -S tests/soak -B $(SOAK_BUILD) -G Ninja $(CMAKE_ARGS)
	cmake --build $(SOAK_BUILD) -j $(JOBS)
	$(SOAK_BUILD)/soak $(SOAK_ARGS)

# The Windows programs, cross-built with mingw-w64 into build-windows/
# (varnolt.exe, varnolt-check.exe, mkarea.exe and the other tools), and their
# tests run under wine (windows-test).
WIN_BUILD ?= build-windows
WIN_CMAKE_ARGS ?= -DVARNOLT_WERROR=ON
windows: $(WIN_BUILD)/build.ninja
	cmake --build $(WIN_BUILD) -j $(JOBS)

$(WIN_BUILD)/build.ninja:
	cmake -S . -B $(WIN_BUILD) -G Ninja -DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/cmake/mingw-w64-x86_64.cmake $(WIN_CMAKE_ARGS)

windows-test: windows
	sh tests/windows/run $(WIN_BUILD) $(BUILD)
