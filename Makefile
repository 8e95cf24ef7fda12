# The project's commands. Plain `make` builds the tool. Each target first installs the Debian
# packages it needs and that are missing (scripts/install-deps.sh with its groups): building and
# installing need only the compiler, CMake and FFmpeg's libraries; GoogleTest, Google Benchmark,
# clang and valgrind come with `test`, `bench`, `fuzz` and `check-valgrind`.
BUILD_DIR ?= build
PREFIX    ?= /usr/local
DESTDIR   ?=
ARGS      ?=
JOBS      ?= $(shell nproc)
CMAKE_FLAGS = -G Ninja -DCMAKE_BUILD_TYPE=Release $(if $(CI),-DQUILLORY_WERROR=ON)

# A few seconds of 5.1 tones (one frequency per channel) that `make run` splits when given no ARGS.
SAMPLE = $(BUILD_DIR)/sample/tones-5.1.flac

.DEFAULT_GOAL := build
.PHONY: deps build test bench fuzz check-valgrind check-tsan run sample install uninstall clean

deps:
	@bash scripts/install-deps.sh build

# A build tree is configured once with $(2); later calls keep its settings and only apply $(3).
# $(1): the tree.
configure = if [ -f $(1)/CMakeCache.txt ]; then $(if $(strip $(3)),cmake -S . -B $(1) $(3) >/dev/null,:); \
  else cmake -S . -B $(1) $(2) $(3) >/dev/null; fi

build: deps
	@$(call configure,$(BUILD_DIR),$(CMAKE_FLAGS),)
	@cmake --build $(BUILD_DIR) -j $(JOBS)

# The whole suite runs twice: on the release build, and on a build with AddressSanitizer and
# UndefinedBehaviorSanitizer (leak detection on), where any report fails the test that caused it.
# QUILLORY_TESTS=ON: configuring fails rather than leaving the tests out.
SAN_DIR ?= $(BUILD_DIR)-sanitize
SAN_ENV = ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:exitcode=99 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
test:
	@bash scripts/install-deps.sh build test
	@$(call configure,$(BUILD_DIR),$(CMAKE_FLAGS),-DQUILLORY_TESTS=ON)
	@cmake --build $(BUILD_DIR) -j $(JOBS)
	ctest --test-dir $(BUILD_DIR) --output-on-failure --no-tests=error -j $(JOBS)
	@$(call configure,$(SAN_DIR),$(CMAKE_FLAGS) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUILLORY_SANITIZE=ON -DQUILLORY_BENCH=OFF,-DQUILLORY_TESTS=ON)
	@cmake --build $(SAN_DIR) -j $(JOBS)
	$(SAN_ENV) ctest --test-dir $(SAN_DIR) --output-on-failure --no-tests=error -j $(JOBS)

# Timings against the ffmpeg command and the decode floor; not part of `test`. Makes its inputs
# once in bench/.inputs/ (a few minutes the first time). BENCH_ARGS="--runs 7 --only mp3" etc.
bench:
	@bash scripts/install-deps.sh build bench
	@$(call configure,$(BUILD_DIR),$(CMAKE_FLAGS),-DQUILLORY_BENCH=ON)
	@cmake --build $(BUILD_DIR) -j $(JOBS)
	BUILD_DIR=$(BUILD_DIR) python3 bench/run_bench.py $(BENCH_ARGS)

# The release build of the tool under valgrind's memcheck, on a small file of each container.
check-valgrind: build
	@bash scripts/install-deps.sh valgrind
	bash scripts/check-valgrind.sh $(BUILD_DIR)/quillory $(BUILD_DIR)/valgrind

# The tests that decode, on a build with ThreadSanitizer ($(TSAN_DIR)/, the tool too): the
# decoder's own tests, decoding on threads against the caller's thread alone, and the runs of the
# tool that decode in the test process or stop, read a pipe or meet bad input. Each report is
# written to $(TSAN_DIR)/reports (the tests capture standard error while they decode, and a report
# made by a tool they run would reach only them) and fails the check, as does the first report
# ending its process with status 66.
# Left out: InterruptRun.SecondSignalEndsAtOnce, which needs the kernel to end the tool by the
# default action of a second signal sent while the first one's handler is pending; ThreadSanitizer
# takes every signal itself, runs the handlers later and drops a signal whose action is the
# default by then.
TSAN_DIR   ?= $(BUILD_DIR)-tsan
TSAN_TESTS ?= ParallelDecodingTest|RealFixtureTest|FfmpegOpenFailureTest|FfmpegDecoderTest|FormatChangeTest|ClippingTest|Rf64Run|InterruptRun|StandardInput|CutShortTest|EarlyEnd|BadInputTest
TSAN_SKIP  ?= InterruptRun\.SecondSignalEndsAtOnce
TSAN_ENV    = TSAN_OPTIONS=halt_on_error=1:exitcode=66:second_deadlock_stack=1:log_path=$(abspath $(TSAN_DIR))/reports/report
check-tsan:
	@bash scripts/install-deps.sh build test
	@$(call configure,$(TSAN_DIR),$(CMAKE_FLAGS) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUILLORY_TSAN=ON -DQUILLORY_BENCH=OFF,-DQUILLORY_TESTS=ON)
	@cmake --build $(TSAN_DIR) -j $(JOBS)
	@rm -rf $(TSAN_DIR)/reports && mkdir -p $(TSAN_DIR)/reports
	@status=0; $(TSAN_ENV) ctest --test-dir $(TSAN_DIR) --output-on-failure --no-tests=error -j $(JOBS) \
	  -R '$(TSAN_TESTS)' -E '$(TSAN_SKIP)' || status=$$?; \
	for report in $(TSAN_DIR)/reports/*; do \
	  [ -e "$$report" ] || continue; cat "$$report"; status=1; \
	done; \
	if [ $$status -ne 0 ]; then echo "check-tsan: failed (reports, if any, in $(TSAN_DIR)/reports)" >&2; fi; \
	exit $$status

# The libFuzzer target (clang, with AddressSanitizer and UndefinedBehaviorSanitizer) fed from a seed
# corpus of small files in each container. Runs FUZZ_JOBS processes for FUZZ_SECONDS; the corpus it
# grows stays in $(FUZZ_DIR)/corpus for the next run, and what it finds lands in $(FUZZ_DIR)/findings.
FUZZ_DIR     ?= $(BUILD_DIR)-fuzz
FUZZ_SECONDS ?= 300
FUZZ_JOBS    ?= 4
FUZZ_ARGS    ?=
fuzz:
	@bash scripts/install-deps.sh build fuzz
	@[ -f $(FUZZ_DIR)/CMakeCache.txt ] || CC=clang-14 CXX=clang++-14 cmake -S . -B $(FUZZ_DIR) -G Ninja \
	  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUILLORY_FUZZ=ON >/dev/null
	@cmake --build $(FUZZ_DIR) -j $(JOBS) --target decode_split_fuzzer
	@[ -d $(FUZZ_DIR)/seeds ] || bash scripts/make-media-samples.sh $(FUZZ_DIR)/seeds
	@mkdir -p $(FUZZ_DIR)/corpus $(FUZZ_DIR)/findings
	cd $(FUZZ_DIR) && ASAN_OPTIONS=detect_leaks=1 ./decode_split_fuzzer -fork=$(FUZZ_JOBS) \
	  -max_total_time=$(FUZZ_SECONDS) -timeout=20 -rss_limit_mb=4096 -max_len=65536 \
	  -artifact_prefix=findings/ $(FUZZ_ARGS) corpus seeds

sample: $(SAMPLE)
$(SAMPLE):
	@bash scripts/install-deps.sh run
	@mkdir -p $(dir $@)
	ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi \
	  -i "aevalsrc=exprs=0.5*sin(220*2*PI*t)|0.5*sin(330*2*PI*t)|0.5*sin(440*2*PI*t)|0.3*sin(55*2*PI*t)|0.5*sin(550*2*PI*t)|0.5*sin(660*2*PI*t):s=48000:d=4:c=5.1" \
	  -c:a flac $@

run: build
ifeq ($(strip $(ARGS)),)
	@$(MAKE) --no-print-directory sample
	@mkdir -p out
	$(BUILD_DIR)/quillory $(SAMPLE) out true
	@ls -l out
else
	$(BUILD_DIR)/quillory $(ARGS)
endif

# Installs the tool and its manual page under $(DESTDIR)$(PREFIX). The directories that this
# creates are remembered in $(INSTALL_RECORD), so that uninstall removes exactly them, once they
# are empty, and never one that was there before.
INSTALL_FILES  = $(PREFIX)/bin/quillory $(PREFIX)/share/man/man1/quillory.1
INSTALL_RECORD = $(BUILD_DIR)/install-created-dirs
install: build
	@for f in $(INSTALL_FILES); do \
	  d=$$(dirname "$(DESTDIR)$$f"); while [ ! -d "$$d" ]; do echo "$$d"; d=$$(dirname "$$d"); done; \
	done >> $(INSTALL_RECORD)
	DESTDIR="$(DESTDIR)" cmake --install $(BUILD_DIR) --prefix $(PREFIX)

# Deepest first: in reverse order, everything inside a directory comes before it. What is not
# empty yet (another install's files are still in it) stays in the record for a later uninstall.
uninstall:
	rm -f $(addprefix $(DESTDIR),$(INSTALL_FILES))
	@if [ -f $(INSTALL_RECORD) ]; then \
	  sort -ru $(INSTALL_RECORD) | while read -r d; do \
	    rmdir "$$d" 2>/dev/null || [ ! -d "$$d" ] || echo "$$d"; \
	  done > $(INSTALL_RECORD).left; \
	  mv $(INSTALL_RECORD).left $(INSTALL_RECORD); [ -s $(INSTALL_RECORD) ] || rm -f $(INSTALL_RECORD); \
	fi

clean:
	rm -rf $(BUILD_DIR) out
