# The two commands: `make run` and `make test`. Both install missing Debian
# packages first (scripts/install-deps does nothing when all are present):
# `run` and `install` only what the two programs need to build and run, and
# build only them; `test` everything, and builds everything.
BUILD ?= build
JOBS ?= $(shell nproc)
PREFIX ?= /usr/local
DEMO ?= $(HOME)/Videos/Tavlio/Demo.tavlio
PROGRAMS := tavlio tavlio-stt

.PHONY: all deps deps-test configure configure-tests build build-all test lint run install clean format asan tsan

all: build

deps:
	@scripts/install-deps run

deps-test:
	@scripts/install-deps test

# Without googletest the tests and benchmarks are left out (TAVLIO_TESTS=AUTO).
configure: deps
	@test -f $(BUILD)/build.ninja || cmake -S . -B $(BUILD) -G Ninja -DCMAKE_INSTALL_PREFIX=$(PREFIX)

# A build folder configured before googletest was there is configured again,
# now asking for the tests.
configure-tests: deps-test configure
	@grep -q '^TAVLIO_WITH_TESTS:INTERNAL=ON$$' $(BUILD)/CMakeCache.txt || cmake -S . -B $(BUILD) -DTAVLIO_TESTS=ON

build: configure
	@cmake --build $(BUILD) -j $(JOBS) --target $(PROGRAMS)

build-all: configure-tests
	@cmake --build $(BUILD) -j $(JOBS)

test: build-all
	@cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 900

# clang-tidy (.clang-tidy) over every file of compile_commands.json; kept out
# of `test` because it takes several minutes.
lint: configure-tests
	@run-clang-tidy -p $(BUILD) -quiet -j $(JOBS)

run: build
	@scripts/run-demo $(BUILD) "$(DEMO)"

# The prefix is given at install time, so it holds whatever the build folder
# was configured with. The programs go in stripped of their debugging
# information (the build folder keeps it).
install: build
	@cmake --install $(BUILD) --prefix "$(PREFIX)" --strip

# Sanitizer builds, each in a folder of its own. A report fails the run;
# the suppression files list only reports from uninstrumented system libraries.
# A report exits 86, which no program of ours uses, so that a test expecting
# a verb to fail with status 1 still sees it.
SANITIZERS := $(CURDIR)/scripts/sanitizers
# intercept_tls_get_addr=0: GCC 12's runtime takes a dynamic TLS block (the GL
# drivers are loaded with dlopen) for an old glibc layout when it starts at one
# particular offset in its page, and LeakSanitizer's tracer then reads wild
# memory and crashes at exit ("Tracer caught signal 11").
ASAN_ENV := ASAN_OPTIONS=exitcode=86:detect_leaks=1:check_initialization_order=1:intercept_tls_get_addr=0:suppressions=$(SANITIZERS)/asan.supp \
	LSAN_OPTIONS=exitcode=86:suppressions=$(SANITIZERS)/lsan.supp:print_suppressions=0 \
	UBSAN_OPTIONS=exitcode=86:print_stacktrace=1:halt_on_error=1:suppressions=$(SANITIZERS)/ubsan.supp
# ThreadSanitizer's exit status 66 marks an unsuppressed report; a process
# whose every report was suppressed keeps its own status.
TSAN_ENV := TSAN_OPTIONS=exitcode=66:halt_on_error=0:second_deadlock_stack=1:print_suppressions=0:suppressions=$(SANITIZERS)/tsan.supp
# The programs with threads of their own: recorder, export, media, sound,
# compositor, the speech worker, the analysis jobs and the library loader;
# and the library the tests preload to make calls hang or fail.
TSAN_TESTS := tavlio_platform_capture_tests tavlio_record_tests tavlio_export_tests tavlio_platform_media_tests \
	tavlio_media_tests tavlio_render_tests tavlio_stt_tests tavlio_gui_editor_player_tests tavlio_analysis_tests \
	tavlio_gui_home_logic_tests tavlio_stuck_calls

# -O1 and line tables only: the sanitizers' usual trade of build time, speed
# and readable stacks.
SANITIZE_FLAGS := -DTAVLIO_BENCH=OFF -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1" -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g1"

asan: deps-test
	@test -f build-asan/build.ninja || cmake -S . -B build-asan -G Ninja -DTAVLIO_SANITIZE=address $(SANITIZE_FLAGS)
	@cmake --build build-asan -j $(JOBS)
	@cd build-asan && $(ASAN_ENV) ctest --output-on-failure -j $(JOBS) --timeout 1800

# Only the threaded test programs are built; the others show as NOT_BUILT
# entries, which are left out.
tsan: deps-test
	@test -f build-tsan/build.ninja || cmake -S . -B build-tsan -G Ninja -DTAVLIO_SANITIZE=thread $(SANITIZE_FLAGS)
	@cmake --build build-tsan -j $(JOBS) --target tavlio tavlio-stt $(TSAN_TESTS)
	@cd build-tsan && $(TSAN_ENV) ctest --output-on-failure -j $(JOBS) --timeout 1800 -E '_NOT_BUILT$$'
	@$(TSAN_ENV) scripts/sanitizers/tsan-export build-tsan

format:
	@git ls-files '*.cpp' '*.h' | xargs clang-format -i

clean:
	@rm -rf $(BUILD)
