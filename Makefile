# The project's commands. Each target installs what is missing first (scripts/install-deps.sh).
BUILD_DIR ?= build
PREFIX    ?= /usr/local
ARGS      ?=
JOBS      ?= $(shell nproc)
CMAKE_FLAGS = -G Ninja -DCMAKE_BUILD_TYPE=Release $(if $(CI),-DQUILLORY_WERROR=ON)

# A few seconds of 5.1 tones (one frequency per channel) that `make run` splits when given no ARGS.
SAMPLE = $(BUILD_DIR)/sample/tones-5.1.flac

.PHONY: deps build test bench run sample clean

deps:
	@bash scripts/install-deps.sh

build: deps
	@cmake -S . -B $(BUILD_DIR) $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(BUILD_DIR) -j $(JOBS)

test: build
	ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(JOBS)

# Timings against the ffmpeg command and the decode floor; not part of `test`. Makes its inputs
# once in bench/.inputs/ (a few minutes the first time). BENCH_ARGS="--runs 7 --only mp3" etc.
bench: build
	BUILD_DIR=$(BUILD_DIR) python3 bench/run_bench.py $(BENCH_ARGS)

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

clean:
	rm -rf $(BUILD_DIR) out
