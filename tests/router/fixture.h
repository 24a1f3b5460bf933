// Shared fixture of the router tests: loopback sockets; the system log is captured
// (tests/support/log.h).
#pragma once

#include <gtest/gtest.h>
#include <netinet/in.h>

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
