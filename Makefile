# The two commands of the README: `make demo` and `make test`.
# Everything else here is what they are made of.

JOBS ?= $(shell nproc)
SUDO := $(shell [ "$$(id -u)" = 0 ] || echo sudo)

# Debian packages the build and the tests need; installed only when missing.
PACKAGES := build-essential cmake clang libclang-rt-14-dev libgtest-dev googletest \
            python3 lrzsz socat tmux procps ifcico crashmail bash \
            libssl-dev binkd

.PHONY: all deps build build-programs build-asan build-fuzz demo test unit fuzz clean

# What the demo runs: the mailer, its dialling helper and the language file.
DEMO_TARGETS := korvex korvex_dial korvex_lng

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

build-programs: deps
	cmake --preset default >/dev/null
	cmake --build build -j$(JOBS) --target $(DEMO_TARGETS)

build-asan: deps
	cmake --preset asan >/dev/null
	cmake --build build-asan -j$(JOBS)

build-fuzz: deps
	cmake --preset fuzz >/dev/null
	cmake --build build-fuzz -j$(JOBS)

demo: build-programs
	tools/demo.sh build

unit: build-asan
	cd build-asan && ctest --output-on-failure -j$(JOBS)

fuzz: build-fuzz
	tools/run_fuzz.sh build-fuzz 10

# The release build (warnings as errors) first: a warning that only the
# optimiser finds fails here, not on a user's machine. The demo last, as a
# smoke test of the programs as a user starts them.
test: deps
	$(MAKE) build
	$(MAKE) unit
	$(MAKE) fuzz
	$(MAKE) demo
	@echo "make test: all tests passed"

clean:
	rm -rf build build-asan build-fuzz
