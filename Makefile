# The two commands of the README. Everything else is an implementation detail.
.PHONY: run test deps build-release build-test

JOBS ?= $(shell nproc)
RELEASE_DIR := build-release
TEST_DIR := build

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
