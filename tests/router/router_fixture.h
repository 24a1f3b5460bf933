// Shared fixture of the router tests: loopback sockets; the system log is captured
// (tests/support/log.h).
#pragma once

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "router/router.h"
#include "tests/support/frames.h"
#include "tests/support/log.h"
#include "tests/support/support.h"

// Reads until `want` bytes have arrived, the peer closed, or 2 s have passed.
bytes read_bytes(int fd, size_t want);

in_addr loopback_addr();
// A listening TCP station on the loopback with an accept queue of `backlog`; -1 when the port cannot be
// taken.
int listen_on(uint16_t port, int backlog = 4);
// A port on the loopback that nothing listens on.
uint16_t closed_port();

// A router context over pipes: router_dl is `up`, every target closed.
class RouterTest : public testing::Test {
  protected:
    module_settings s{};
    router_context c{};
    router_rx rx{};
    test_pipe up;
    void SetUp() override {
        log_clear();
        s.master_addr = 1;
        c.settings = &s;
        c.router_dl = up.fd[1];
        c.dl_router = -1;
        router_reset(&c);
        router_rx_init(&rx, &c);
    }
    void TearDown() override {
        for (router_target& t : c.targets)
            if (t.kind != TARGET_SERIAL && t.fd >= 0) close(t.fd);
        for (router_link& l : c.links)
            if (l.connecting_fd >= 0) close(l.connecting_fd);
    }
    void route(uint32_t address, uint32_t connid) {
        s.route[0] = settings_route{nullptr, address, connid, true};
    }
    int64_t now = 0;  // the router's clock, moved by the test
    void frame(const bytes& f) { router_frame(&c, f.data(), int32_t(f.size()), now); }
    // Moves the TCP stations on (waiting a little between steps) until `until` holds or 2 s have passed.
    template <typename F>
    bool ticks_until(F until) {
        for (int64_t end = mono_ms() + 2000; mono_ms() < end; usleep(1000)) {
            router_tick(&c, now);
            if (until()) return true;
        }
        return false;
    }
    // Runs passes of targets_router until `until` holds or 2 s have passed.
    template <typename F>
    bool passes_until(F until) {
        for (int64_t end = mono_ms() + 2000; mono_ms() < end;) {
            router_rx_pass(&rx, 10);
            if (until()) return true;
        }
        return false;
    }
    void passes_for(int ms) {
        for (int64_t end = mono_ms() + ms; mono_ms() < end;) router_rx_pass(&rx, 10);
    }
    std::vector<std::string> units;
    bool got_units(size_t n) {
        for (const std::string& u : units_in(up.fd[0])) units.push_back(u);
        return units.size() >= n;
    }
};
