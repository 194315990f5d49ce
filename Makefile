# The two entry points of the README: `make run` and `make test`.
BUILD_DIR ?= build
DEMO_DIR  ?= demo
GENERATOR := Ninja

.PHONY: deps configure build run test bench clean

deps:
	./scripts/install-deps.sh

configure: deps
	@[ -f $(BUILD_DIR)/build.ninja ] || cmake -S . -B $(BUILD_DIR) -G $(GENERATOR) -DCMAKE_BUILD_TYPE=RelWithDebInfo

build: configure
	cmake --build $(BUILD_DIR)

run: build
	./scripts/run-demo.sh $(BUILD_DIR) $(DEMO_DIR)

test: build
	ctest --test-dir $(BUILD_DIR) --output-on-failure -j2 --timeout 600

bench: build
	./bench/run-all.sh $(BUILD_DIR)

clean:
	rm -rf $(BUILD_DIR)
