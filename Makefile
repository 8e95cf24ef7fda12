# The project's commands. Each target installs what is missing first (scripts/install-deps.sh).
BUILD_DIR ?= build
PREFIX    ?= /usr/local
ARGS      ?=
JOBS      ?= $(shell nproc)
CMAKE_FLAGS = -G Ninja -DCMAKE_BUILD_TYPE=Release $(if $(CI),-DQUILLORY_WERROR=ON)

# A few seconds of 5.1 tones (one frequency per channel) that `make run` splits when given no ARGS.
SAMPLE = $(BUILD_DIR)/sample/tones-5.1.flac

.PHONY: deps build test bench fuzz check-valgrind run sample install uninstall clean

deps:
	@bash scripts/install-deps.sh

# A build tree is configured once; later builds keep its settings (the sanitizer tree stays one).
build: deps
	@[ -f $(BUILD_DIR)/CMakeCache.txt ] || cmake -S . -B $(BUILD_DIR) $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(BUILD_DIR) -j $(JOBS)

# The whole suite runs twice: on the release build, and on a build with AddressSanitizer and
# UndefinedBehaviorSanitizer (leak detection on), where any report fails the test that caused it.
SAN_DIR ?= $(BUILD_DIR)-sanitize
SAN_ENV = ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:exitcode=99 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
test: build
	ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(JOBS)
	@[ -f $(SAN_DIR)/CMakeCache.txt ] || cmake -S . -B $(SAN_DIR) $(CMAKE_FLAGS) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUILLORY_SANITIZE=ON -DQUILLORY_BENCH=OFF >/dev/null
	@cmake --build $(SAN_DIR) -j $(JOBS)
	$(SAN_ENV) ctest --test-dir $(SAN_DIR) --output-on-failure -j $(JOBS)

# Timings against the ffmpeg command and the decode floor; not part of `test`. Makes its inputs
# once in bench/.inputs/ (a few minutes the first time). BENCH_ARGS="--runs 7 --only mp3" etc.
bench: build
	BUILD_DIR=$(BUILD_DIR) python3 bench/run_bench.py $(BENCH_ARGS)

# The release build of the tool under valgrind's memcheck, on a small file of each container.
check-valgrind: build
	bash scripts/check-valgrind.sh $(BUILD_DIR)/quillory $(BUILD_DIR)/valgrind

# The libFuzzer target (clang, with AddressSanitizer and UndefinedBehaviorSanitizer) fed from a seed
# corpus of small files in each container. Runs FUZZ_JOBS processes for FUZZ_SECONDS; the corpus it
# grows stays in $(FUZZ_DIR)/corpus for the next run, and what it finds lands in $(FUZZ_DIR)/findings.
FUZZ_DIR     ?= $(BUILD_DIR)-fuzz
FUZZ_SECONDS ?= 300
FUZZ_JOBS    ?= 4
FUZZ_ARGS    ?=
fuzz: deps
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
	@bash scripts/install-deps.sh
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

# Installs the tool and its manual page under $(PREFIX). The directories that this creates are
# remembered, so that uninstall removes exactly them (when empty) and nothing that was there before.
INSTALL_DIRS = $(PREFIX)/bin $(PREFIX)/share/man/man1 $(PREFIX)/share/man $(PREFIX)/share
install: build
	@mkdir -p $(BUILD_DIR) && : > $(BUILD_DIR)/install-created-dirs
	@for d in $(INSTALL_DIRS); do [ -d "$$d" ] || echo "$$d" >> $(BUILD_DIR)/install-created-dirs; done
	cmake --install $(BUILD_DIR) --prefix $(PREFIX)

uninstall:
	rm -f $(PREFIX)/bin/quillory $(PREFIX)/share/man/man1/quillory.1
	@if [ -f $(BUILD_DIR)/install-created-dirs ]; then \
	  while read -r d; do rmdir "$$d" 2>/dev/null || true; done < $(BUILD_DIR)/install-created-dirs; \
	  rm -f $(BUILD_DIR)/install-created-dirs; \
	fi

clean:
	rm -rf $(BUILD_DIR) out
