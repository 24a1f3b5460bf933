// The daemon keeps its settings' texts for ever; a test or harness that reads settings again and again
// frees them with this.
#pragma once

#include <stdlib.h>

#include "base/base.h"

inline void free_settings_texts(module_settings& s) {
    for (settings_bin& b : s.bin) free(b.event_class);
    for (settings_bout& b : s.bout) free(b.event_class);
    for (settings_analog& a : s.analog) free(a.event_class);
    for (settings_counter& c : s.counter) free(c.event_class);
    for (settings_serial_port& p : s.serial_ports) free(p.parity);
    for (settings_rconn& r : s.rconn) {
        free(r.desc);
        free(r.ipaddr);
    }
    for (settings_route& r : s.route) free(r.desc);
    free(s.log_level);
    free(s.master_ipaddr);
    free(s.dial_host);
    free(s.tls_cert);
    free(s.tls_key);
    free(s.tls_ca);
    free(s.tls_peer_name);
    free(s.tls_peer_sha256);
}
