# The two commands: `make run` and `make test`. Both install missing Debian
# packages first (scripts/install-deps does nothing when all are present).
BUILD ?= build
JOBS ?= $(shell nproc)
PREFIX ?= /usr/local
DEMO ?= $(HOME)/Videos/Tavlio/Demo.tavlio

.PHONY: all deps configure build test lint run install clean format

all: build

deps:
	@scripts/install-deps

configure: deps
	@test -f $(BUILD)/build.ninja || cmake -S . -B $(BUILD) -G Ninja -DCMAKE_INSTALL_PREFIX=$(PREFIX)

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

test: build
	@cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 900

# clang-tidy (.clang-tidy) over every file of compile_commands.json; kept out
# of `test` because it takes several minutes.
lint: configure
	@run-clang-tidy -p $(BUILD) -quiet -j $(JOBS)

run: build
	@scripts/run-demo $(BUILD) "$(DEMO)"

install: build
	@cmake --install $(BUILD)

format:
	@git ls-files '*.cpp' '*.h' | xargs clang-format -i

clean:
	@rm -rf $(BUILD)
