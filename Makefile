# The two commands of the README: `make demo` and `make test`.
# Everything else here is what they are made of.

JOBS ?= $(shell nproc)
SUDO := $(shell [ "$$(id -u)" = 0 ] || echo sudo)

# Debian packages the build and the tests need; installed only when missing.
PACKAGES := build-essential cmake clang libclang-rt-14-dev libgtest-dev googletest \
            python3 lrzsz socat tmux procps ifcico bash

.PHONY: all deps build build-asan build-fuzz demo test unit fuzz clean

all: build

deps:
	@missing=""; for p in $(PACKAGES); do \
	  dpkg-query -W -f='$${Status}' $$p 2>/dev/null | grep -q "ok installed" || missing="$$missing $$p"; \
	done; \
	if [ -n "$$missing" ]; then \
	  echo "installing:$$missing"; \
	  $(SUDO) env DEBIAN_FRONTEND=noninteractive apt-get update -qq && \
	  $(SUDO) env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $$missing; \
	fi

build: deps
	cmake --preset default >/dev/null
	cmake --build build -j$(JOBS)

build-asan: deps
	cmake --preset asan >/dev/null
	cmake --build build-asan -j$(JOBS)

build-fuzz: deps
	cmake --preset fuzz >/dev/null
	cmake --build build-fuzz -j$(JOBS)

demo: build
	tools/demo.sh build

unit: build-asan
	cd build-asan && ctest --output-on-failure -j$(JOBS)

fuzz: build-fuzz
	tools/run_fuzz.sh build-fuzz 10

test: unit fuzz
	@echo "make test: all tests passed"

clean:
	rm -rf build build-asan build-fuzz
