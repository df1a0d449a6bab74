# make run   install what is missing, build, run the server headless on a demo configuration
# make test  install what is missing, build, run every test
# SANITIZE=address (ASan + UBSan) or SANITIZE=thread (TSan) builds into build-<name>/ instead.

SANITIZE ?=
BUILD_DIR := build$(if $(SANITIZE),-$(SANITIZE))
RUN_DIR := run
JOBS := $(shell nproc)
SUDO := $(shell [ "$$(id -u)" -eq 0 ] || echo sudo)

.PHONY: all deps build run test bench fuzz clean

all: build

deps:
	@scripts/install-deps.sh

build: deps
	@[ -f $(BUILD_DIR)/build.ninja ] || cmake -S . -B $(BUILD_DIR) -G Ninja -DSANITIZE=$(SANITIZE)
	@cmake --build $(BUILD_DIR)

run: build
	@mkdir -p $(RUN_DIR)
	@[ -f $(RUN_DIR)/config.ini ] || cp resources/demo/config.ini $(RUN_DIR)/config.ini
	$(SUDO) env TLUSBD_SIM_BUS=$(CURDIR)/resources/sim/bus.json TLUSBD_SIM_CONTROL=$(CURDIR)/$(RUN_DIR)/bus.sock \
		$(BUILD_DIR)/tlusbd -o -c $(RUN_DIR)/config.ini -r $(CURDIR)/$(RUN_DIR)/tlusbd_log.txt

test: build
	@scripts/run-tests.sh $(BUILD_DIR) $(JOBS)

bench: build
	@status=0; \
	$(SUDO) $(BUILD_DIR)/bench/echo_bench || status=1; \
	$(SUDO) $(BUILD_DIR)/bench/transfer_bench || status=1; \
	$(SUDO) $(BUILD_DIR)/bench/removal_bench || status=1; \
	$(SUDO) $(BUILD_DIR)/bench/budget_bench || status=1; \
	exit $$status

fuzz:
	@scripts/fuzz.sh $(or $(SECONDS),300)

clean:
	rm -rf build build-address build-thread build-fuzz
