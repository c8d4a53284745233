# Thin wrapper over CMake + Ninja.
#   make        release build: build/duplia
#   make test   separate build with assertions, ASan and UBSan; runs every test through ctest
#   make bench  release build of the benchmarks under build-bench/, then runs them
#   make tsan   separate build with ThreadSanitizer under build-tsan/; runs the tests of
#               the worker threads and of the code that hands them work (a report fails)
#   make clang  compiles everything (program, tests, benchmarks) with clang under
#               build-clang/, a warning being an error; runs nothing
BUILD      ?= build
TESTBUILD  ?= build-test
BENCHBUILD ?= build-bench
CLANGBUILD ?= build-clang
TSANBUILD  ?= build-tsan
CLANGXX    ?= clang++-16
JOBS       ?= $(shell nproc 2>/dev/null || echo 2)

.PHONY: all duplia test bench tsan clang clean

all: duplia

duplia:
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release -DDUPLIA_TESTS=OFF >/dev/null
	cmake --build $(BUILD) -j $(JOBS) --target duplia

test:
	cmake -S . -B $(TESTBUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DDUPLIA_SANITIZE=ON >/dev/null
	cmake --build $(TESTBUILD) -j $(JOBS)
	rm -f $(TESTBUILD)/skipped-tests.log
	(cd $(TESTBUILD) && ctest -j $(JOBS) --output-on-failure $(CTEST_ARGS)); status=$$?; \
	if [ -s $(TESTBUILD)/skipped-tests.log ]; then \
	  printf "\nSkipped tests, and why:\n"; sort -u $(TESTBUILD)/skipped-tests.log | sed 's/^/  /'; \
	fi; exit $$status

bench:
	cmake -S . -B $(BENCHBUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release -DDUPLIA_TESTS=OFF -DDUPLIA_BENCH=ON >/dev/null
	cmake --build $(BENCHBUILD) -j $(JOBS)
	./bench/run $(BENCHBUILD)

# The worker pool itself, the promises' block pool (blocks freed on another thread), the
# scan that digests ahead on it, the copies it runs, large files read ahead while they
# are digested, the digests taken while connecting, and whole runs of the binary (built
# the same way) with and without workers. The tests that fork (a copy midway, the pool
# itself) are left out: the sanitizer cannot follow a threaded process's fork.
TSAN_TESTS = test_remote:'Workers*:*/WorkersPool.*:LwtPool.*:-Workers.AFork*' test_archive:'UpdateDetection*:UpdateRestriction*:ParallelScan*:ArchiveLoadPair*:ScanLookAhead*:ScanBatches*:Warmup*' \
	test_propagation:'Copy*:Files*:Xferhint*:Transport*:WorkerCopy*:Transfer*:*/TransferReplacedTest.*:-CopySubtree.AKillAtAnyStep*' test_e2e:'*/ParallelRun.EqualsASequentialRun/0:Sync.*:RemoteWarmup.*' test_fs:'ReadAhead*:FingerprintFile*'
tsan:
	cmake -S . -B $(TSANBUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DDUPLIA_TSAN=ON >/dev/null
	cmake --build $(TSANBUILD) -j $(JOBS) --target duplia test_remote test_archive test_propagation test_e2e test_fs
	set -e; for t in $(TSAN_TESTS); do \
	  prog=$${t%%:*}; filter=$${t#*:}; \
	  echo "== $$prog $$filter"; \
	  TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" DUPLIA_SKIP_LOG=/dev/null \
	    setarch -R $(TSANBUILD)/tests/$$prog --gtest_filter="$$filter" --gtest_brief=1; \
	done

# Test discovery is left to ctest time, so that building runs no test program.
clang:
	cmake -S . -B $(CLANGBUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_COMPILER=$(CLANGXX) \
	  -DCMAKE_CXX_FLAGS=-Werror -DDUPLIA_BENCH=ON -DCMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE=PRE_TEST >/dev/null
	cmake --build $(CLANGBUILD) -j $(JOBS)

clean:
	rm -rf $(BUILD) $(TESTBUILD) $(BENCHBUILD) $(CLANGBUILD) $(TSANBUILD)
