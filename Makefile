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
	@cmake -S . -B $(TEST_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	@ninja -C $(TEST_DIR) -j $(JOBS)

# Installs what is missing, builds in Release and starts the service.
run: build-release
	@$(RELEASE_DIR)/src/cmd/pelmar/pelmar

# Installs what is missing, builds, and runs every test: the unit tests and the HTTP smoke test.
test: build-test
	@cd $(TEST_DIR) && ctest --output-on-failure -j $(JOBS)
	@bash tools/smoke.sh $(TEST_DIR)/src/cmd/pelmar/pelmar

# The server, config and http suites under ThreadSanitizer (a build of its own).
tsan: deps
	@cmake -S . -B $(TSAN_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPELMAR_TSAN=ON >/dev/null
	@ninja -C $(TSAN_DIR) -j $(JOBS) server_test server_work_test server_tables_test server_settings_test config_test http_test hoxel_childio_test hoxel_claude_test fake_child
	@cd $(TSAN_DIR) && TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" ctest --output-on-failure -j $(JOBS) -R '^(server|server_work|server_tables|server_settings|config|http|hoxel_childio|hoxel_claude|hoxel_claude_zh)$$'
