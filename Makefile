# Entry points of the README's quick start. Every target first makes sure the packages the
# build needs are installed (scripts/install-deps.sh is idempotent).

BUILD_DIR ?= build/release
SANITIZE_DIR ?= build/sanitize
TSAN_DIR ?= build/tsan
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
# Seconds one test may run before CTest fails it, so a hang costs one test, not the run.
TEST_TIMEOUT ?= 300

.PHONY: all deps build build-sanitize build-tsan run test tsan bench clean fuzz

all: build

deps:
	@bash scripts/install-deps.sh

build: deps
	@cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(BUILD_DIR) -j $(JOBS) $(if $(TARGET),--target $(TARGET))

build-sanitize: deps
	@cmake -S . -B $(SANITIZE_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DDRAVOLUMEN_SANITIZE=ON \
	  -DDRAVOLUMEN_UNITY_BATCH_SIZE=8 -DDRAVOLUMEN_BUILD_BENCH=OFF $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(SANITIZE_DIR) -j $(JOBS)

# The server in the foreground, standalone, in-memory store; Ctrl-C stops it cleanly (the server
# exits 0; make itself still reports the interrupt, as it does for any Ctrl-C). Only the
# executable is built, so a fresh clone starts without compiling the tests.
run:
	@$(MAKE) --no-print-directory build TARGET=dravolumen
	@$(BUILD_DIR)/dravolumen server

# The whole suite runs once, in the sanitizer build, so memory faults and undefined behaviour
# surface in CI. Building the suite a second time optimised would double CI's time on two cores
# for little: `make run` and `make bench` build the optimised tree. check-unity.sh compiles each
# library, test executable and the benchmarks as one unity batch (syntax only), so two sources
# that define the same file-local name fail at once, and the benchmarks, which only the optimised
# tree links, cannot rot unnoticed.
test: build-sanitize
	@bash scripts/check-layers.sh
	@bash scripts/check-unity.sh
	@cd $(SANITIZE_DIR) && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --output-on-failure --timeout $(TEST_TIMEOUT) -j $(JOBS)

# ThreadSanitizer over the core (engine, stores) and RPC suites, and the black-box suite against
# a ThreadSanitizer build of the executable (a race in the server makes it exit non-zero, which
# its test sees). Not part of `make test`: the third build of the suite would take CI on two
# cores past its time. halt_on_error makes the first race fail its shard; exitcode 66 marks a
# report in a server's exit status.
TSAN_SUITES ?= dravolumen_core_tests dravolumen_rpc_tests dravolumen_blackbox_tests
build-tsan: deps
	@cmake -S . -B $(TSAN_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDRAVOLUMEN_TSAN=ON \
	  -DDRAVOLUMEN_BUILD_BENCH=OFF $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(TSAN_DIR) -j $(JOBS) --target dravolumen $(TSAN_SUITES)

tsan: build-tsan
	@cd $(TSAN_DIR) && TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 exitcode=66" \
	  ctest --output-on-failure --timeout $(TEST_TIMEOUT) -j $(JOBS) -R "^($(subst $(eval) ,|,$(TSAN_SUITES)))/"

# The load benches start the service and the in-memory event log they are set against;
# install-deps.sh --bench installs the latter.
bench:
	@bash scripts/install-deps.sh --bench
	@$(MAKE) --no-print-directory build TARGET=dravolumen_bench
	@$(BUILD_DIR)/bench/dravolumen_bench

# libFuzzer over the stored-vertex decoder, the binary RPC request stream, the family handshake
# (its message readers, its client, its server with the negotiation and the sealed loop), the
# newline JSON-RPC loop and the HTTP connection: clang builds them in a CMake project of its own (fuzz/), with
# ASan and UBSan, then each runs for FUZZ_SECONDS. The inputs they find are kept in
# $(FUZZ_DIR)/corpus/<target> (the transports' seeds and dictionaries are in fuzz/); a crashing
# input is written to $(FUZZ_DIR)/.
FUZZ_DIR ?= build/fuzz
FUZZ_SECONDS ?= 60
fuzz:
	@bash scripts/install-deps.sh --fuzz
	@cmake -S fuzz -B $(FUZZ_DIR) -G Ninja -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16 >/dev/null
	@cmake --build $(FUZZ_DIR) -j $(JOBS)
	@$(FUZZ_DIR)/vertex_decode_fuzz -max_len=4096 -max_total_time=$(FUZZ_SECONDS) -print_final_stats=1 \
	  -dict=$(FUZZ_DIR)/vertex_decode.dict -artifact_prefix=$(FUZZ_DIR)/ $(FUZZ_DIR)/corpus/vertex_decode
	@mkdir -p $(FUZZ_DIR)/corpus/binrpc_request_stream
	@$(FUZZ_DIR)/binrpc_request_stream_fuzz -max_len=65536 -max_total_time=$(FUZZ_SECONDS) -print_final_stats=1 \
	  -artifact_prefix=$(FUZZ_DIR)/ $(FUZZ_DIR)/corpus/binrpc_request_stream
	@for target in zelq_messages zelq_client zelq_server; do \
	  mkdir -p $(FUZZ_DIR)/corpus/$$target && \
	  $(FUZZ_DIR)/$${target}_fuzz -max_len=4096 -max_total_time=$(FUZZ_SECONDS) -print_final_stats=1 \
	    -artifact_prefix=$(FUZZ_DIR)/ $(FUZZ_DIR)/corpus/$$target fuzz/seeds/$$target || exit 1; \
	done
	@for target in newline_jsonrpc http_connection; do \
	  mkdir -p $(FUZZ_DIR)/corpus/$$target && \
	  $(FUZZ_DIR)/$${target}_fuzz -max_len=4096 -max_total_time=$(FUZZ_SECONDS) -print_final_stats=1 \
	    -dict=fuzz/$$target.dict -artifact_prefix=$(FUZZ_DIR)/ $(FUZZ_DIR)/corpus/$$target fuzz/seeds/$$target || exit 1; \
	done

clean:
	rm -rf build
