# The two commands of the README. Everything else is an implementation detail.
.PHONY: run test web deps deps-runtime build-release build-test tsan

JOBS ?= $(shell nproc)
RELEASE_DIR := build-release
TEST_DIR := build
TSAN_DIR := build-tsan
# Under CI (CI=true) a compiler warning fails the builds of make run and make test.
WERROR ?= $(if $(filter true,$(CI)),ON,OFF)

# What building and running the service needs; `deps` adds what the tests need.
deps-runtime:
	@bash tools/install-deps.sh runtime

deps:
	@bash tools/install-deps.sh test

build-release: deps-runtime
	@cmake -S . -B $(RELEASE_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release -DPELMAR_TESTS=OFF -DPELMAR_WERROR=$(WERROR) >/dev/null
	@ninja -C $(RELEASE_DIR) -j $(JOBS) pelmar

build-test: deps
	@cmake -S . -B $(TEST_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPELMAR_TESTS=ON -DPELMAR_TEST_HOOKS=ON -DPELMAR_WERROR=$(WERROR) >/dev/null
	@ninja -C $(TEST_DIR) -j $(JOBS)

# Installs what is missing, builds in Release and starts the service.
run: build-release
	@$(RELEASE_DIR)/src/cmd/pelmar/pelmar

# Installs what is missing, builds, and runs every test: the unit tests and the HTTP smoke test.
test: build-test
	@cd $(TEST_DIR) && ctest --output-on-failure -j $(JOBS)
	@bash tools/smoke.sh $(TEST_DIR)/src/cmd/pelmar/pelmar

# The web application's own sources are not in this tree, so there is nothing
# to build; the service serves a built copy given with --web.
web:
	@echo "这个版本里没有网页应用，也就没有东西可构建：/_velmont/ 下的页面回答 503。有构建好的网页应用时，用 $(RELEASE_DIR)/src/cmd/pelmar/pelmar --web <目录> 启动服务（目录里要有它的 index.html）。"
	@echo "The web application is not part of this build, so there is nothing to build: its pages under /_velmont/ answer 503. To serve a built copy, start the service with $(RELEASE_DIR)/src/cmd/pelmar/pelmar --web <folder> (the folder that holds its index.html)."

# The multi-threaded suites under ThreadSanitizer (a build of its own): the
# tests labelled "tsan" (packages marked TSAN in their CMakeLists.txt), built
# by the target tsan_suites with the helper programs their tests start.
tsan: deps
	@cmake -S . -B $(TSAN_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPELMAR_TSAN=ON -DPELMAR_TEST_HOOKS=ON >/dev/null
	@ninja -C $(TSAN_DIR) -j $(JOBS) tsan_suites
	@cd $(TSAN_DIR) && TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" ctest --output-on-failure -j $(JOBS) -L '^tsan$$'
