# The two set-up commands: `make run` and `make test`. Both install what is missing first.
# `make install` builds the release program (one static binary) in its own folder and installs it.
BUILD ?= build
TYPE ?= RelWithDebInfo
SANITIZE ?=
WERROR ?= OFF
JOBS ?= $(shell nproc)
# Most end-to-end tests wait on a terminal or a peer, so more of them run at once than there are
# cores.
TEST_JOBS ?= $(shell echo $$(( $$(nproc) + 4 )))
# Where velkor runs: the directory make was started from, unless given.
DIR ?= $(CURDIR)
# The release build: its folder and where `make install` puts it (DESTDIR is honoured).
RELEASE_BUILD ?= build-release-static
PREFIX ?= /usr/local

CMAKE_FLAGS = -G Ninja -DCMAKE_BUILD_TYPE=$(TYPE) -DVELKOR_SANITIZE=$(SANITIZE) -DVELKOR_WERROR=$(WERROR)
RELEASE_FLAGS = -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELKOR_STATIC=ON -DVELKOR_BUILD_TESTS=OFF \
  -DVELKOR_SANITIZE= -DCMAKE_INSTALL_PREFIX=$(PREFIX)

.PHONY: run test deps configure build bench clean demo release install

deps:
	@./deps/install

configure: deps
	@cmake -S . -B $(BUILD) $(CMAKE_FLAGS) >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

run: configure
	@cmake --build $(BUILD) -j $(JOBS) --target velkor
	@cd "$(DIR)" && exec "$(abspath $(BUILD))/bin/velkor" $(ARGS)

# The offline demo: the emulator with demo/backend-seed.json and velkor in a scratch copy of
# demo/sample-project (demo/run says how).
demo: configure
	@cmake --build $(BUILD) -j $(JOBS) --target velkor velkor-backend-emulator
	@VELKOR_BIN="$(abspath $(BUILD))/bin/velkor" \
	  VELKOR_EMULATOR_BIN="$(abspath $(BUILD))/bin/velkor-backend-emulator" \
	  exec sh "$(CURDIR)/demo/run"

test: build
	@cd $(BUILD) && ctest --output-on-failure -j $(TEST_JOBS) -LE bench $(CTEST_ARGS)

bench: build
	@$(BUILD)/bin/velkor-bench

release: deps
	@cmake -S . -B $(RELEASE_BUILD) $(RELEASE_FLAGS) >/dev/null
	@cmake --build $(RELEASE_BUILD) -j $(JOBS)

install: release
	@cmake --install $(RELEASE_BUILD) --strip

clean:
	rm -rf $(BUILD)
