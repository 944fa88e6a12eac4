# Entry point for developers and CI: every step CI runs is one target here.
# `make test` and `make demo` work on a fresh machine: they install what is missing first.

JOBS ?= $(shell nproc)
# The build's own make runs below this one: no "Entering/Leaving directory" around every step.
MAKEFLAGS += --no-print-directory
# CI turns warnings into errors; locally they stay warnings.
CMAKE_FLAGS ?= $(if $(CI),-DQN_WERROR=ON)

.PHONY: all deps configure build test stress demo demo-split picture bench asan tsan fuzz install-check format format-check tidy docs ci clean

all: build

deps:
	@./scripts/install-deps.sh browser systemd
	@./scripts/install-npm-deps.sh

configure: deps
	cmake --preset default $(CMAKE_FLAGS)

build: configure
	cmake --build --preset default -j $(JOBS)

test: build
	ctest --preset default -j $(JOBS)

# The stress tests alone, printing the operations each did, so a drop in throughput shows.
stress: build
	@ctest --preset default -R 'Stress\.|KilledWriters' -V > build/default/stress.log; rc=$$?; \
	  grep -E '^[0-9]+: .*(stress:|killed )' build/default/stress.log | sed 's/^[0-9]*: //'; \
	  tail -1 build/default/stress.log; exit $$rc

# The demos build their own programs only, not the tests.
demo: configure
	cmake --build --preset default -j $(JOBS) --target quenor_pipeline
	./build/default/examples/pipeline/quenor_pipeline

# The same pipeline as three processes on loopback: a source and two analyzers sharing its frames.
demo-split: configure
	cmake --build --preset default -j $(JOBS) --target quenor_pipeline_split
	./scripts/demo-split.sh ./build/default/examples/pipeline/quenor_pipeline_split

# docs/pipeline.svg, the picture of the example in docs/introspection.md, from the drawing the
# example writes when it starts running (QN_DOT_DIR).
picture: configure
	cmake --build --preset default -j $(JOBS) --target quenor_pipeline
	./scripts/pipeline-picture.sh build/default/examples/pipeline/quenor_pipeline docs/pipeline.svg

bench:
	@./scripts/install-deps.sh bench
	cmake --preset release $(CMAKE_FLAGS)
	cmake --build --preset release -j $(JOBS) --target quenor_bench
	./scripts/run-bench.sh build/release/bench/quenor_bench

asan: deps
	cmake --preset asan $(CMAKE_FLAGS)
	cmake --build --preset asan -j $(JOBS)
	ctest --preset asan -j $(JOBS)

tsan: deps
	cmake --preset tsan $(CMAKE_FLAGS)
	cmake --build --preset tsan -j $(JOBS)
	ctest --preset tsan -j $(JOBS)

# Every fuzzer for FUZZ_SECONDS (default 60) from a copy of its seed corpus in fuzz/corpus; fails
# on any crash, leak, timeout or sanitizer report.
fuzz:
	@./scripts/install-deps.sh fuzz
	cmake --preset fuzz $(CMAKE_FLAGS)
	cmake --build --preset fuzz -j $(JOBS)
	./scripts/run-fuzz.sh build/fuzz

install-check: build
	./scripts/install-check.sh build/default

format:
	git ls-files --cached --others --exclude-standard '*.hpp' '*.cpp' | xargs clang-format -i

format-check: deps
	git ls-files --cached --others --exclude-standard '*.hpp' '*.cpp' | xargs clang-format --dry-run --Werror

tidy: configure
	git ls-files 'src/*.cpp' | xargs clang-tidy -p build/default

# The API reference of include/qn/ as HTML in build/docs/html; any Doxygen warning fails it.
docs: deps
	rm -rf build/docs
	mkdir -p build/docs
	doxygen Doxyfile

# Exactly what CI runs (.ci/run), in this order.
ci: test stress asan tsan fuzz install-check format-check docs

clean:
	rm -rf build
