# Entry points: `make run` (installs what the build needs, builds the desktop program and
# starts it), `make test` (builds with AddressSanitizer and UBSan, runs every test),
# `make bench` (Release build, runs the benchmarks, then the page's in headless chromium) and
# `make fuzz` (clang-19 and libFuzzer build, runs every fuzz target for FUZZ_SECONDS).
SHELL := /bin/bash
JOBS ?= $(shell nproc)
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := 1

TEST_DIR := build/asan
BENCH_DIR := build/release
RUN_DIR := build/run
FUZZ_SECONDS ?= 60

.PHONY: deps page-deps run test build bench fuzz clean

deps:
	@scripts/install-deps

# The desktop program, optimised, started from the build folder: its data (data/, downloads/,
# logs/) goes to the top of the source tree unless MARLIX_ROOT names another folder. It joins
# the Gnutella network: on this project's machines start it only inside the lab
# (scripts/lab exec 0 make run).
run: deps
	cmake -S . -B $(RUN_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release -DMARLIX_TESTS=OFF
	cmake --build $(RUN_DIR) -j $(JOBS) --target marlix-gui
	$(RUN_DIR)/marlix-gui

# chromium and the npm packages of the page's browser tests.
page-deps:
	@scripts/install-page-deps

# Line tables (-g1) are all a sanitizer report needs and keep the build fast enough for
# CI's two cores; configure your own folder with -g for a debugger. -Og rather than -O1:
# the libraries compile in little more than half the time (the downloads library's unit in
# 80 s instead of 146 s, side by side), the sanitizers check the same, and the tests ran no
# longer; the test files themselves are built at -O0 (cmake/marlix.cmake).
# GCC collects its garbage as a unit's heap grows; the largest units here then mark a heap of
# more than a gigabyte again and again. Where each compile job has 4 GiB of memory, it is told
# not to (MARLIX_GCC_NO_GC): 8-10% less compile time, at most 3.2 GB for the largest unit.
GCC_NO_GC := $(shell awk -v jobs=$(JOBS) '/^MemTotal:/ { print ($$2 >= jobs * 4 * 1048576) ? "ON" : "OFF" }' /proc/meminfo)
build: deps
	cmake -S . -B $(TEST_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-g1 -Og" -DMARLIX_SANITIZE=ON \
	  -DMARLIX_GCC_NO_GC=$(GCC_NO_GC)
	cmake --build $(TEST_DIR) -j $(JOBS)

# After the run, scripts/ctest-skips lists the entries that were skipped and why (a test that
# cannot run here, such as a lab test without root, exits 77 and ctest shows it as Skipped).
# REFUSE_SKIPS=1 (CI's .ci/run) makes any skip fail the target; make test's status is
# otherwise ctest's.
CTEST_JUNIT := Testing/ctest-junit.xml
# The lab and browser tests spend most of their time waiting on their nodes' timers and links
# (the whole-node transfer tests use about 40 s of processor in 210 s), so ctest runs two
# entries more than there are build jobs; an entry that keeps two processors busy says so
# (PROCESSORS 2) and takes two of those places.
TEST_JOBS ?= $(shell echo $$(( $(JOBS) + 2 )))
test: build page-deps
	cd $(TEST_DIR) && rm -f $(CTEST_JUNIT) && status=0 && \
	  { ctest --no-tests=error --output-on-failure -j $(TEST_JOBS) --output-junit $(CTEST_JUNIT) \
	      $(CTEST_ARGS) || status=$$?; } && \
	  { $(CURDIR)/scripts/ctest-skips $(if $(filter 1,$(REFUSE_SKIPS)),--refuse) $(CTEST_JUNIT) \
	      || [ $$status -ne 0 ] || status=1; } && \
	  exit $$status

# After the C++ benchmarks, the page's in headless chromium (bench/page/); without node or
# chromium it says why and the run goes on.
bench: deps
	cmake -S . -B $(BENCH_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release -DMARLIX_BENCH=ON -DMARLIX_TESTS=OFF
	cmake --build $(BENCH_DIR) -j $(JOBS)
	@set -e; for b in $(BENCH_DIR)/bench/*_bench; do echo "== $$b"; $$b $(BENCH_ARGS); done
	@echo "== bench/page/page_bench.js"
	@if ! command -v node >/dev/null 2>&1; then \
	  echo "page benchmark skipped: node not found"; \
	elif ! scripts/install-page-deps; then \
	  echo "page benchmark skipped: scripts/install-page-deps could not install chromium or playwright-core"; \
	else \
	  node bench/page/page_bench.js; \
	fi

fuzz:
	FUZZ_SECONDS=$(FUZZ_SECONDS) FUZZ_BUILD_JOBS=$(JOBS) scripts/fuzz

clean:
	rm -rf build
