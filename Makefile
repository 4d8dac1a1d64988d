# The two commands of the README. Everything else is an implementation detail.
.PHONY: run test deps build-release build-test tsan

JOBS ?= $(shell nproc)
RELEASE_DIR := build-release
TEST_DIR := build
TSAN_DIR := build-tsan

deps:
	@bash tools/install-deps.sh

build-release: deps
	@cmake -S . -B $(RELEASE_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
	@ninja -C $(RELEASE_DIR) -j $(JOBS) pelmar

build-test: deps
	@cmake -S . -B $(TEST_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPELMAR_TEST_HOOKS=ON >/dev/null
	@ninja -C $(TEST_DIR) -j $(JOBS)

# Installs what is missing, builds in Release and starts the service.
run: build-release
	@$(RELEASE_DIR)/src/cmd/pelmar/pelmar

# Installs what is missing, builds, and runs every test: the unit tests and the HTTP smoke test.
test: build-test
	@cd $(TEST_DIR) && ctest --output-on-failure -j $(JOBS)
	@bash tools/smoke.sh $(TEST_DIR)/src/cmd/pelmar/pelmar

# The multi-threaded suites under ThreadSanitizer (a build of its own): the
# tests labelled "tsan" (packages marked TSAN in their CMakeLists.txt), built
# by the target tsan_suites with the helper programs their tests start.
tsan: deps
	@cmake -S . -B $(TSAN_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPELMAR_TSAN=ON -DPELMAR_TEST_HOOKS=ON >/dev/null
	@ninja -C $(TSAN_DIR) -j $(JOBS) tsan_suites
	@cd $(TSAN_DIR) && TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" ctest --output-on-failure -j $(JOBS) -L '^tsan$$'
