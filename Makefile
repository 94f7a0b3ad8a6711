# One command sets up and tests a fresh machine: `make test`.
SHELL := /bin/bash
JOBS ?= $(shell nproc)
# A compile job takes up to 2.7 GB, and up to 4 GB for the sanitizer build's
# test batches: the builds run as many jobs as memory holds at that much
# each, and no more than there are cores.
MEM_GB := $(shell awk '/^MemTotal:/ { print int($$2 / 1048576) }' /proc/meminfo 2>/dev/null)
jobs_in = $(shell j=$(JOBS); m=$$(( $(or $(MEM_GB),6) / $(1) )); [ $$m -ge 1 ] || m=1; echo $$(( j < m ? j : m )))
BUILD_JOBS ?= $(call jobs_in,3)
ASAN_BUILD_JOBS ?= $(call jobs_in,4)
CMAKE ?= cmake
VENV_PY := .venv/bin/python
# ccache where it is installed (scripts/setup installs it): a machine that
# builds again recompiles only what changed. Read when make starts, so the
# very first run on a fresh machine builds without it.
CCACHE := $(shell command -v ccache 2>/dev/null)
# The targets precompile their common headers; ccache caches such compiles
# only when told that the header's macros and time stamps may be trusted.
export CCACHE_SLOPPINESS := pch_defines,time_macros
# The suites start a few hundred Python peers each, which import grpcio and
# the peers' own modules: where the machine turns bytecode caching off
# (PYTHONDONTWRITEBYTECODE), every start compiled them all again, more than
# half of a peer's start-up. What make runs caches them (the folders are
# ignored by git).
unexport PYTHONDONTWRITEBYTECODE
CMAKE_COMMON := -G Ninja -DPython3_EXECUTABLE=$(abspath $(VENV_PY)) -DPython_EXECUTABLE=$(abspath $(VENV_PY)) \
  $(if $(CCACHE),-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)

.PHONY: test setup install-module demo docs cpp-test check-headers oldest-python asan-test tsan fuzz fuzz-smoke py-test bench wheel clean

# The targets that compile everything from nothing say so before they start,
# so a quiet terminal is not taken for a hang.
ifneq ($(filter test demo,$(or $(MAKECMDGOALS),test)),)
$(info vantrel: a first build takes several minutes (it compiles the C++ core and the module); later runs rebuild only what changed.)
endif

test: setup cpp-test oldest-python asan-test py-test demo docs

# What the set-up installs (scripts/setup): what `make test` needs, less for
# a first `make demo`, and the fuzzers' and benches' own packages as well for
# those targets.
SETUP_FOR ?= test
demo: SETUP_FOR = demo
fuzz fuzz-smoke bench: SETUP_FOR = all
setup:
	VANTREL_SETUP_MODULE=0 VANTREL_SETUP_FOR=$(SETUP_FOR) bash scripts/setup

# Optimised, without debug information: a third of the compile time of the
# largest sources goes to it, and a failure here is rerun where it is wanted.
CPP_BUILD_TYPE := -DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -DNDEBUG"
build/cpp/build.ninja: CMakeLists.txt core/CMakeLists.txt
	$(CMAKE) -S . -B build/cpp $(CMAKE_COMMON) $(CPP_BUILD_TYPE) -DVANTREL_BUILD_TESTS=ON -DVANTREL_BUILD_PYTHON=ON

# The suites wait on their peers and timers for about a third of their time:
# two more tests than cores keep a small machine's cores busy.
TEST_JOBS ?= $(shell echo $$(( $(JOBS) + 2 )))

cpp-test: build/cpp/build.ninja
	$(CMAKE) -S . -B build/cpp -DVANTREL_BUILD_PYTHON=ON
	$(CMAKE) --build build/cpp -j $(BUILD_JOBS)
	ctest --test-dir build/cpp --output-on-failure -j $(TEST_JOBS)

# Every header of the core library and of the module compiled alone,
# without the precompiled headers: the batches of the default build hide a
# header that leans on what its batch-mates included, which a build with
# -DVANTREL_UNITY_BUILD=OFF then fails on. Not part of `make test`: from
# nothing it costs minutes on two cores; later runs compile again only the
# headers that changed or include one that did.
check-headers: build/cpp/build.ninja
	$(CMAKE) -S . -B build/cpp -DVANTREL_BUILD_PYTHON=ON
	$(CMAKE) --build build/cpp -j $(BUILD_JOBS) --target vantrel_check_headers

# The module built against the oldest Python the package declares (the
# floor of requires-python, which scripts/oldest-python finds), so that a C
# API newer than that Python fails here and not in a user's `pip install .`;
# then run by that interpreter, which has no packages of its own
# (tests/oldest_python/smoke.py). It links the core library cpp-test compiled
# in build/cpp, with the same flags, and compiles the module's own sources
# only. A machine without that Python says so and goes on; a pyproject.toml
# whose floor the script cannot read (its exit 2) fails.
OLDEST_PY_BUILD := build/py-oldest
oldest-python: setup build/cpp/build.ninja
	$(CMAKE) --build build/cpp -j $(BUILD_JOBS) --target vantrel_core
	@py=$$(bash scripts/oldest-python) || { \
	  status=$$?; [ $$status -eq 1 ] || exit $$status; \
	  echo "oldest-python: skipped: no Python $$(bash scripts/oldest-python --version) with its C headers on this machine"; \
	  exit 0; }; \
	set -x; \
	$(CMAKE) -S . -B $(OLDEST_PY_BUILD) -G Ninja -DPython_EXECUTABLE="$$py" $(CPP_BUILD_TYPE) \
	  -DVANTREL_CORE_FROM=$(abspath build/cpp) -Dnanobind_ROOT="$$($(VENV_PY) -m nanobind --cmake_dir)" \
	  $(if $(CCACHE),-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache) \
	&& $(CMAKE) --build $(OLDEST_PY_BUILD) -j $(BUILD_JOBS) --target vantrel \
	&& "$$py" tests/oldest_python/smoke.py $(OLDEST_PY_BUILD)/python

# The sanitizer job: the same C++ suites under ASan and UBSan, with line
# tables only: enough for their reports, and cheaper to build than full
# debug information. It also replays every fuzz target's seed corpus
# (FuzzReplay.*), so the seeds run under the sanitizers without a clang build;
# `make fuzz-smoke` fuzzes for real.
asan-test:
	$(CMAKE) -S . -B build/asan $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-g1 -DVANTREL_BUILD_TESTS=ON -DVANTREL_SANITIZE=ON
	$(CMAKE) --build build/asan -j $(ASAN_BUILD_JOBS)
	ctest --test-dir build/asan --output-on-failure -j $(TEST_JOBS)

# The threaded suites (runtime, gRPC, login, session, streaming, the unified
# client, flat files) under ThreadSanitizer;
# any race report fails the run. The Python peers the tests start inherit
# TSAN_OPTIONS but are not instrumented.
TSAN_JOBS ?= $(JOBS)
TSAN_TESTS := ^(Runtime|Grpc|AuthPellam|AuthSession|Strave|Client|FlatFiles)[A-Za-z]*[.]
TSAN_OPTS := halt_on_error=1 second_deadlock_stack=1 suppressions=$(abspath core/tests/tsan.supp)
# g++ 12's TSan aborts with "unexpected memory mapping" on kernels that
# randomise mmap with more bits than its shadow layout allows; running without
# ASLR avoids that wherever the sandbox permits turning it off.
TSAN_NO_ASLR = $(shell setarch $$(uname -m) -R true >/dev/null 2>&1 && echo setarch $$(uname -m) -R)
tsan:
	$(CMAKE) -S . -B build/tsan $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVANTREL_BUILD_TESTS=ON -DVANTREL_TSAN=ON
	$(CMAKE) --build build/tsan -j $(BUILD_JOBS) --target vantrel_core_tests
	TSAN_OPTIONS="$(TSAN_OPTS)" $(TSAN_NO_ASLR) \
	  ctest --test-dir build/tsan --output-on-failure -j $(TSAN_JOBS) -R '$(TSAN_TESTS)'

fuzz: setup
	$(CMAKE) -S . -B build/fuzz $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++-19 -DVANTREL_FUZZ=ON
	$(CMAKE) --build build/fuzz -j $(BUILD_JOBS)

# A few seconds of every fuzz target, from its seed corpus.
FUZZ_SECONDS ?= 5
fuzz-smoke: fuzz
	@set -e; for t in build/fuzz/core/fuzz/fuzz_*; do \
	  [ -x "$$t" ] || continue; name=$$(basename $$t); \
	  mkdir -p build/fuzz-corpus/$$name; \
	  seeds=core/fuzz/corpus/$${name#fuzz_}; [ -d "$$seeds" ] || seeds=; \
	  echo "fuzz smoke: $$name"; \
	  $$t -max_total_time=$(FUZZ_SECONDS) -print_final_stats=0 build/fuzz-corpus/$$name $$seeds 2>build/fuzz-corpus/$$name.log \
	    || { tail -40 build/fuzz-corpus/$$name.log; exit 1; }; \
	done

# The module and its stubs as cpp-test built them in build/cpp, installed into
# .venv the way the package installs them (the C++ core is compiled once),
# with the package's console script (`vantrel`) and its metadata (its name,
# version and extras), which CMake knows nothing of.
VENV_SITE = $$($(VENV_PY) -c 'import sysconfig; print(sysconfig.get_paths()["platlib"])')
install-module: setup build/cpp/build.ninja
	$(CMAKE) --build build/cpp -j $(BUILD_JOBS) --target vantrel vantrel_stub vantrel_util_stub
	$(CMAKE) --install build/cpp --component python --prefix "$(VENV_SITE)"
	$(VENV_PY) scripts/install-scripts

# The Python suites in parallel processes, a test file to a process: each
# process starts its own peers on ephemeral ports, and a file's tests keep
# their order. Like the C++ suites, they keep two more processes than cores
# busy, up to four. The binding layer reports, as its process exits, the
# objects still alive that it made: a reference the module or a test lost.
# The module keeps that report off; the suites' conftest turns it on. It
# comes after pytest's verdict, so it is looked for here. A process that the
# suites' hang watchdog ends (tests/python/conftest.py) is not replaced: a
# new one would be given the same file, hang on the same test and be ended
# in its turn, again and again up to xdist's limit of restarts. The run ends
# instead, with that test failed and every thread's stack printed.
PY_JOBS ?= $(shell n=$$(( $$(nproc) + 2 )); echo $$(( n < 4 ? n : 4 )))
py-test: install-module
	set -o pipefail; VANTREL_CPP_BUILD=build/cpp $(VENV_PY) -m pytest tests/python -n $(PY_JOBS) --dist loadfile \
	  --max-worker-restart=0 2>&1 | tee build/py-test.log
	@if grep -q 'nanobind: leaked' build/py-test.log; then \
	  echo "py-test: objects of the module outlived the test process (above)"; exit 1; fi

# The quick start against local stand-ins of the service (TLS peers serving a
# seeded trading day), with the module built in build/cpp.
demo: install-module
	$(VENV_PY) examples/demo.py

# The documentation site of mkdocs.yml into build/site: the guides of docs/
# and the reference mkdocstrings builds from the installed module's stubs
# and docstrings, strictly: a broken link or anchor, a missing page or one
# left out of the navigation fails it. In a built tree it takes 9 s, mkdocs
# itself 5 s; from a fresh clone it first sets the machine up and builds the
# module: 78 s measured with 4 compile jobs, the compiler's and the package
# index's caches warm (a machine without them compiles for several minutes).
# The guides' blocks themselves run in the Python suites
# (tests/python/test_docs.py), and the site as a reader's browser meets it in
# tests/python/test_site.py, which builds it on its own.
docs: install-module
	NO_MKDOCS_2_WARNING=1 $(VENV_PY) -m mkdocs build --strict --quiet

# The micro-benchmarks that need no input, the decode of a million trade
# rows (bench_decode, driven by its harness like the other benches with a
# main of their own), then one request read side by side by our client, the
# gRPC C++ client and grpcio from the gRPC C++ peer. This turns the benches and
# the peer on in build/cpp (and with the peer the interop suite against it);
# `make test` builds neither. Last, the Python module's: its import time, a
# million rows against grpcio from the TLS stand-in, the view and builder call
# paths (blocking, asyncio, stream) against it, and Ctrl-C latency; then the
# tick store's from the gRPC C++ peer: a backfill against a loop of
# write_table, its Dask engine against its local one, and a resume of 10,000
# partitions.
bench: install-module
	$(CMAKE) -S . -B build/cpp -DVANTREL_BUILD_BENCH=ON -DVANTREL_BUILD_GRPC_PEER=ON
	$(CMAKE) --build build/cpp -j $(BUILD_JOBS)
	ctest --test-dir build/cpp --output-on-failure -R '^GrpcCppInterop[.]'
	build/cpp/bench/bench_fit
	build/cpp/bench/bench_price
	$(VENV_PY) bench/decode_bench.py --build build/cpp
	$(VENV_PY) bench/request_bench.py --build build/cpp
	$(VENV_PY) bench/import_bench.py
	$(VENV_PY) bench/module_rows_bench.py --build build/cpp
	$(VENV_PY) bench/view_bench.py --build build/cpp
	$(VENV_PY) bench/sigint_bench.py
	$(VENV_PY) bench/streaming_delivery.py
	$(VENV_PY) bench/flatfile_bench.py --build build/cpp
	$(VENV_PY) bench/store_bench.py --build build/cpp
	$(VENV_PY) bench/store_dask_bench.py --build build/cpp
	$(VENV_PY) bench/store_dask_bench.py --build build/cpp --grow 4 --threads 1 --call-ms 300 --symbols 10
	$(VENV_PY) bench/store_dask_stop_bench.py
	$(VENV_PY) bench/store_resume_bench.py --build build/cpp
	$(VENV_PY) bench/store_remote_bench.py --build build/cpp

# A wheel for machines that have none of the libraries the module links:
# built with the C++ runtime and fmt inside the module (in build/wheel, apart
# from build/cpp), then repaired by auditwheel, which copies libcurl,
# nghttp2, zstd and OpenSSL (and what they need) into the wheel and retags it
# manylinux. Its test installs the result into a fresh virtual environment
# and runs the quick start there against the stand-ins.
WHEEL_DIR := build/wheel
wheel: setup
	rm -rf $(WHEEL_DIR)/built $(WHEEL_DIR)/repaired
	CMAKE_BUILD_PARALLEL_LEVEL=$(BUILD_JOBS) $(VENV_PY) -m pip wheel --no-build-isolation --no-deps -q \
	  --disable-pip-version-check -w $(WHEEL_DIR)/built \
	  -C build-dir=$(WHEEL_DIR)/cmake -C cmake.define.VANTREL_PORTABLE_MODULE=ON \
	  $(if $(CCACHE),-C cmake.define.CMAKE_CXX_COMPILER_LAUNCHER=ccache -C cmake.define.CMAKE_C_COMPILER_LAUNCHER=ccache) .
	PATH="$(abspath .venv/bin):$$PATH" $(VENV_PY) -m auditwheel repair -w $(WHEEL_DIR)/repaired $(WHEEL_DIR)/built/*.whl
	$(VENV_PY) -m pytest tests/wheel -q

clean:
	rm -rf build
