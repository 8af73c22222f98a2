# make build: install what is missing, then build everything.
# make test:  build, then run every test.
# make run:   build what it starts (the program with its page, the fake
#             cloud), then start them; PORT=N (default 8080) is the fake
#             cloud's port, on make's command line or in the environment.
# make run-peer: beside a running make run of this folder, in another
#             terminal: builds the program, then starts a second device (a
#             second window with its own data in build/run-peer-home) on
#             make run's fake cloud. Ctrl-C or closing its window stops it.
# make fuzz:  build the fuzz targets (clang, build/fuzz) and run each for
#             FUZZ_SECONDS (default 300); make test runs each for 3 seconds.
# WERROR=ON or OFF, on make's command line or in the environment: whether
#             the compiler's warnings fail the build; without it, they do only
#             with the compiler the project is checked with (GCC 12). The build
#             folder is configured again whenever this differs from its last
#             configuration, so a plain make after WERROR=OFF has the default.
BUILD_DIR ?= build
JOBS ?= $(shell nproc)
FUZZ_SECONDS ?= 300
PORT ?= 8080
# Compiler results are shared between checkouts in different folders.
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := 1

.PHONY: deps configure build test fuzz run run-peer clean FORCE

deps:
	@bash scripts/install-deps

# CMake configures the build folder once; from then on the build runs CMake
# again by itself whenever a CMakeLists.txt or a globbed source folder changes,
# and make does when the folder was last configured with another WERROR
# (empty: not given) than this make's.
configure: $(BUILD_DIR)/build.ninja

configured_werror := $(shell sed -n 's/^PARLANEO_WERROR:[A-Z]*=//p' \
  $(BUILD_DIR)/CMakeCache.txt 2>/dev/null)

$(BUILD_DIR)/build.ninja: $(if $(filter-out x$(WERROR),x$(configured_werror)),FORCE) | deps
	@cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release \
	  -DPARLANEO_WERROR=$(WERROR) >/dev/null

FORCE:

build: configure
	@cd $(BUILD_DIR) && ninja -j $(JOBS)

test: build
	@cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS) --timeout 300
	@FUZZ_BUILD_DIR=$(CURDIR)/$(BUILD_DIR)/fuzz bash scripts/run-fuzz 3

fuzz: deps
	@FUZZ_BUILD_DIR=$(CURDIR)/$(BUILD_DIR)/fuzz bash scripts/run-fuzz $(FUZZ_SECONDS)

run: configure
	@cd $(BUILD_DIR) && ninja -j $(JOBS) tessaro fake-cloud
	@PORT=$(PORT) bash scripts/run

run-peer: configure
	@cd $(BUILD_DIR) && ninja -j $(JOBS) tessaro
	@bash scripts/run --peer

clean:
	rm -rf $(BUILD_DIR)
