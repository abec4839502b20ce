# Set-up and everyday commands. Every target installs what it needs first, so a fresh
# machine needs nothing but `make test` or `make demo`.
JOBS ?= $(shell nproc)
DEMO_OUT ?= build/demo-out

.PHONY: deps configure build python test test-asan test-tsan test-cluster fuzz format format-check bench demo clean

deps:
	@bash scripts/install-deps.sh

# The release tree carries the Python module (python/) and its pytest suite in ctest.
configure: deps
	@cmake --preset release -DKX_BUILD_PYTHON=ON >/dev/null

build: configure
	@cmake --build --preset release -j $(JOBS)

# The Python module alone: build/release/python/orlix.*.so (PYTHONPATH=build/release/python).
python: configure
	@cmake --build --preset release -j $(JOBS) --target orlix_py

test: build
	@ctest --preset release -j $(JOBS)

# scripts/orlix-slurm.sh on a one-machine Slurm cluster started (and stopped) by the test itself;
# installs slurm-wlm and munge when they are missing. Needs root. About a minute.
test-cluster: build
	@bash scripts/install-deps.sh --cluster
	@bash tests/cluster/test-cluster.sh build/release/examples/edgedetection/orlix

test-asan: deps
	@cmake --preset asan >/dev/null
	@cmake --build --preset asan -j $(JOBS)
	@ctest --preset asan -j $(JOBS)

# The tests that run work on several threads (the program's batch at one to three threads among
# them), under ThreadSanitizer: any report fails. Not part of CI: the tree takes long to build.
test-tsan: deps
	@cmake --preset tsan >/dev/null
	@cmake --build --preset tsan -j $(JOBS)
	@ctest --preset tsan -j $(JOBS) -R 'Thread|ConcurrentCallers'

# libFuzzer targets of the file readers (clang, AddressSanitizer and UBSan), each run for
# FUZZ_SECONDS seconds; any crash fails. Regression inputs also replay in `make test`.
FUZZ_SECONDS ?= 60
fuzz:
	@bash scripts/install-deps.sh --fuzz
	@cmake --preset fuzz >/dev/null
	@cmake --build --preset fuzz -j $(JOBS)
	@FUZZ_SECONDS=$(FUZZ_SECONDS) bash scripts/run-fuzz.sh

# The Google benchmarks (the exhaustive vanishing-point scorer on the 12 MP mosaic only when
# BENCH_ALL=1: it takes tens of seconds), then the summary table of every stage beside OpenCV,
# then the whole program on the 12 MP mosaic. A few minutes on a quiet machine.
BENCH_FILTER = $(if $(BENCH_ALL),.,-BM_VanishingPoints/scene:1/scorer:1)
bench:
	@bash scripts/install-deps.sh --bench
	@cmake --preset bench >/dev/null
	@cmake --build --preset bench -j $(JOBS)
	@for b in build/bench/bench/*_bench; do echo "== $$b"; \
	  $$b --benchmark_min_time=0.2 --benchmark_filter='$(BENCH_FILTER)' || exit 1; done
	@build/bench/bench/stage_summary
	@bash scripts/bench-orlix.sh build/bench/examples/edgedetection/orlix
	@bash scripts/bench-threads.sh build/bench/examples/edgedetection/orlix

# The named form's default run (vanishing points) plus the edgel, curve and line files
# (outFlags 1 + 2 + 4 + 32) on every sample photograph. The search takes the PNG files whenever
# there are any, so the PNG and the JPG files are given as two patterns.
demo: build
	@rm -rf $(DEMO_OUT)
	./build/release/examples/edgedetection/orlix -indir examples/data -infile '*.png' -outdir $(DEMO_OUT) -outFlags 39
	./build/release/examples/edgedetection/orlix -indir examples/data -infile '*.jpg' -outdir $(DEMO_OUT) -outFlags 39
	@echo "Results in $(DEMO_OUT)"

# Every C++ file through Debian's clang-format 14 (.clang-format); format-check changes nothing
# and fails on an unformatted file (CI runs it).
format: deps
	@bash scripts/format.sh

format-check: deps
	@bash scripts/format.sh --check

clean:
	rm -rf build
