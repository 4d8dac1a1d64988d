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

# The multi-threaded suites under ThreadSanitizer (a build of its own): the
# server, config and http, the assistant and its tool server, and the agent library's packages with the helper
# programs their tests start.
TSAN_BUILD := server_test server_work_test server_tables_test server_settings_test config_test http_test \
	hoxel_childio_test hoxel_claude_test hoxel_jsonrpc_test hoxel_acp_test hoxel_llm_test hoxel_chatlog_test \
	hoxel_native_test hoxel_mcp_test hoxel_rpcline_test hoxel_codex_test \
	assistant_test mcpserver_test server_agent_test fake_child fake-llm fake-mcp hoxel-llm hoxel-native-acp
TSAN_TESTS := server server_work server_tables server_settings config http \
	hoxel_childio hoxel_claude hoxel_claude_zh hoxel_jsonrpc hoxel_acp hoxel_llm hoxel_chatlog \
	hoxel_native hoxel_native_zh hoxel_native_bash hoxel_mcp hoxel_rpcline hoxel_codex hoxel_codex_zh \
	assistant mcpserver server_agent
space := $(subst ,, )
TSAN_REGEX := ^($(subst $(space),|,$(strip $(TSAN_TESTS))))$$

tsan: deps
	@cmake -S . -B $(TSAN_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPELMAR_TSAN=ON >/dev/null
	@ninja -C $(TSAN_DIR) -j $(JOBS) $(TSAN_BUILD)
	@cd $(TSAN_DIR) && TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" ctest --output-on-failure -j $(JOBS) -R '$(TSAN_REGEX)'
