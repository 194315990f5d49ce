# The two entry points of the README: `make run` and `make test`.
BUILD_DIR ?= build
DEMO_DIR  ?= demo
GENERATOR := Ninja
CTEST     := ctest --output-on-failure -j2 --timeout 900

.PHONY: deps configure build run install package test test-plain test-asan test-tsan test-fuzz fuzz bench bench-report clean

deps:
	./scripts/install-deps.sh

configure: deps
	@[ -f $(BUILD_DIR)/build.ninja ] || cmake -S . -B $(BUILD_DIR) -G $(GENERATOR) -DCMAKE_BUILD_TYPE=RelWithDebInfo

build: configure
	cmake --build $(BUILD_DIR)

# PORT=N runs the demo on another control port.
run: build
	PORT=$(PORT) ./scripts/run-demo.sh $(BUILD_DIR) $(DEMO_DIR)

# Puts quillbox and quillbox-users in $(PREFIX)/bin, with the menu entry and icons.
PREFIX ?= $(HOME)/.local
install: build
	cmake --install $(BUILD_DIR) --prefix $(PREFIX)

# A Debian package, $(BUILD_DIR)/quillbox_VERSION_ARCH.deb (see the README).
package: build
	cmake --build $(BUILD_DIR) --target package

# The whole suite, then the same suite built with the address and
# undefined-behaviour sanitizers, then with the thread sanitizer, then a short
# run of each fuzzer.
test: test-plain test-asan test-tsan test-fuzz

test-plain: build
	$(CTEST) --test-dir $(BUILD_DIR)

# One sanitizer build: $(1) the build folder, $(2) the sanitizers.
define sanitized_suite
	@[ -f $(1)/build.ninja ] || cmake -S . -B $(1) -G $(GENERATOR) -DCMAKE_BUILD_TYPE=Debug \
	    -DQB_SANITIZE=$(2) -DQB_BENCH=OFF
	cmake --build $(1)
	$(CTEST) --test-dir $(1)
endef

test-asan: deps
	$(call sanitized_suite,$(BUILD_DIR)-asan,address$(COMMA)undefined)

test-tsan: deps
	$(call sanitized_suite,$(BUILD_DIR)-tsan,thread)

COMMA := ,

# The fuzzers (clang, libFuzzer): FUZZ_SECONDS each; any finding fails.
FUZZ_SECONDS ?= 600
FUZZ_DIR ?= $(BUILD_DIR)-fuzz

fuzz: deps
	./scripts/run-fuzzers.sh $(FUZZ_DIR) $(FUZZ_SECONDS)

# Short: six fuzzers at 20 s each keep `make test` well inside its time.
test-fuzz: deps
	./scripts/run-fuzzers.sh $(FUZZ_DIR) 20

bench: build
	./bench/run-all.sh $(BUILD_DIR)

# One Markdown table of Quillbox beside pure-ftpd and pyftpdlib (transfers,
# sessions, idle connections, logins), then the big-directory listings.
# BENCH_ARGS=--quick makes a smoke run of a few minutes.
bench-report: build
	./scripts/install-deps.sh --bench
	/usr/bin/python3 bench/peers.py $(BUILD_DIR)/quillbox $(BUILD_DIR)/tools/quillbox-users $(BENCH_ARGS)
	/usr/bin/python3 bench/big_listing.py $(BUILD_DIR)/quillbox $(BUILD_DIR)/tools/quillbox-users $(if $(findstring --quick,$(BENCH_ARGS)),--entries 100000)

clean:
	rm -rf $(BUILD_DIR) $(BUILD_DIR)-asan $(BUILD_DIR)-tsan $(FUZZ_DIR)
