# Convenience targets over CMake. `make demo` sets up, builds and shows a
# round trip; `make check` builds and runs the whole test suite.
JOBS ?= $(shell nproc)
BUILD ?= build
PREFIX ?= /usr/local

.PHONY: all deps demo check install clean

all: $(BUILD)/mulvex

deps:
	scripts/install-deps.sh build

$(BUILD)/mulvex: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release $(CMAKE_ARGS)
	cmake --build $(BUILD) -j $(JOBS)

demo: $(BUILD)/mulvex
	scripts/demo.sh $(BUILD)/mulvex

check: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release -DMULVEX_TESTS=ON $(CMAKE_ARGS)
	cmake --build $(BUILD) -j $(JOBS)
	ctest --test-dir $(BUILD) -j $(JOBS) --output-on-failure

install: $(BUILD)/mulvex
	cmake --install $(BUILD) --prefix $(PREFIX)

clean:
	rm -rf $(BUILD)
