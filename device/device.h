// Device data sources: the GPIO device and the io tool, the router's status tool and GNSS data, the
// reading behind each point, the test whether the router has it, and the router's clocks.
#pragma once

#include <stdint.h>

#include <atomic>

#include "base/base.h"

// ---- Point readings and presence tests (sources.cpp) ----
// The readings behind the sixteen points, which the object layer's source tables bind to point
// numbers. A read stores 1 (online) or 0 (offline) into *flags and returns the value; an offline
// reading returns 0. The argument picks the line, the coordinate or the direction.
int32_t src_bin_input(int32_t a, uint8_t* flags);        // input line a, low 8 bits
int32_t src_bin_output_get(int32_t a, uint8_t* flags);   // read-back of output line a
int32_t src_bin_output_set(int32_t a, int32_t state);    // 0 when line a was driven, else negative
int32_t src_gpio_analog(int32_t a, uint8_t* flags);      // a = 0: value 18; else temperature in °C
int32_t src_signal_strength(int32_t a, uint8_t* flags);  // mobile signal strength
int32_t src_gnss_position(int32_t a, uint8_t* flags);    // a = 0 latitude, 1 longitude
int32_t src_wan_bytes(int32_t a, uint8_t* flags);        // a = 0 received, else sent
int32_t src_wan_uptime(int32_t a, uint8_t* flags);       // minutes
int32_t src_serial_number(int32_t a, uint8_t* flags);    // the number in the serial number
int32_t src_uptime(int32_t a, uint8_t* flags);           // seconds since the system started

// The presence test of each point, indexed by point number, and the four tables as the settings
// reader takes them.
extern "C" {
QV_EXPORT extern hw_presence_fn hw_has_bin_functions[NUM_BIN];
QV_EXPORT extern hw_presence_fn hw_has_bout_functions[NUM_BOUT];
QV_EXPORT extern hw_presence_fn hw_has_analog_functions[NUM_ANALOG];
QV_EXPORT extern hw_presence_fn hw_has_counter_functions[NUM_COUNTER];
}
extern const hw_presence device_presence;

// Conversions behind the sources, from the texts the router gives. Each stores 1 or 0 into *flags.
// Leading integer of a signal strength text ("-71 dBm" gives -71); online when a digit was converted.
int32_t parse_signal_strength(const char* text, uint8_t* flags);
// "days hours minutes" as minutes; online when all three numbers are present.
int32_t parse_wan_uptime(const char* text, uint8_t* flags);
// The number from the serial number's eighth character on; online when it is not 0.
int32_t parse_serial_number(const char* text, uint8_t* flags);
// WAN byte counter from the "bard" section text: the interface is the first usable value of "WAN IP
// Interface", "WAN IPv6 Interface", "IP", "IPv6"; a = 0 reads rx_bytes, else tx_bytes, under
// net_dir/<if>/statistics/. Reports the low 32 bits of the count; offline when nothing was read.
int32_t wan_bytes_read(const char* bard_text, const char* net_dir, int32_t a, uint8_t* flags);

// ---- GPIO access (gpio.cpp) ----

enum gpio_support : uint32_t { GPIO_UNKNOWN = 0, GPIO_SUPPORTED = 1, GPIO_UNSUPPORTED = 2 };

// One digital line: its name for the io tool and its support state. The state moves at most once, from
// GPIO_UNKNOWN to one of the others, when the io tool answers.
struct gpio_line {
    const char* name;
    std::atomic<uint32_t> state;
};
enum gpio_line_index : int { GPIO_BIN0, GPIO_BIN1, GPIO_BIN2, GPIO_BIN3, GPIO_OUT0, GPIO_OUT1, GPIO_LINES };
extern gpio_line gpio_lines[GPIO_LINES];

// ioctl requests on /dev/gpio: type 'B', size 0. A read request takes 0 and returns the value; a write
// request takes the new value as its argument.
constexpr uint32_t GPIO_READ = 0x80000000u, GPIO_WRITE = 0x40000000u;
constexpr uint32_t gpio_code(uint32_t dir, uint32_t nr) { return dir | 0x4200u | nr; }
constexpr uint32_t GPIO_NR_OUT0 = 6, GPIO_NR_BIN0 = 7, GPIO_NR_PORT0_KIND = 9, GPIO_NR_PORT1_KIND = 11,
                   GPIO_NR_TEMPERATURE = 17, GPIO_NR_VALUE18 = 18, GPIO_NR_BIN1 = 27, GPIO_NR_OUT1 = 43,
                   GPIO_NR_BIN2 = 46, GPIO_NR_BIN3 = 47;

// One request on /dev/gpio, opening it first if needed (the open is retried at every request until it
// succeeds). -1 when the device cannot be opened, else the ioctl's result.
int32_t gpio_request(uint32_t code, int32_t arg);
// Runs "/usr/bin/io get <name>" and settles the line's state from the first byte printed: '0' or '1'
// makes it supported (returns the exit status), anything else unsupported (returns -1). A pipe or read
// failure is logged, leaves the state unknown and returns -1.
int32_t gpio_probe(gpio_line* line);
// The second half of gpio_probe: settles the line from the first byte read from fd (the io tool's
// output, closed here) and the tool's wait status; returns what gpio_probe returns.
int32_t gpio_settle(gpio_line* line, int fd, int status);

// Line readings: 0 for an unsupported line, -1 for a failed request (the point then reads offline). The
// first reading of an unknown line is the io tool's exit status (-1 when the probe fails).
int32_t gpio_get_bin0();
int32_t gpio_get_bin1();
int32_t gpio_get_bin2();
int32_t gpio_get_bin3();
// Presence tests of the lines: 1 when the line exists, else 0 (probing it first if still unknown).
int gpio_has_bin0();
int gpio_has_bin1();
int gpio_has_bin2();
int gpio_has_bin3();
int gpio_has_out0();
int gpio_has_out1();

extern "C" {
// Output lines, read as the inputs are. A set returns 0 when the line was driven, -1 when it was not (a
// line the router lacks, or a failed request).
QV_EXPORT int32_t um_gpio_get_out0();
QV_EXPORT int32_t um_gpio_get_out1();
QV_EXPORT int32_t um_gpio_set_out0(int32_t state);
QV_EXPORT int32_t um_gpio_set_out1(int32_t state);
}

// Raw results of read requests 17 (temperature in kelvin) and 18; -1 on failure.
int32_t gpio_get_temperature();
int32_t gpio_get_value18();
// Interface kind of serial port 0 (port 0) or 1 (any other number); 15 when the request fails.
// Kind 3 needs RTS direction control.
int32_t gpio_port_kind(int32_t port);

// ---- Router status readers (status.cpp) ----
// Texts returned here live in buffers of the calling thread, valid until its next call into this file.

// Output of "/usr/bin/status -v <section>", reused while at most max_age seconds old; one section is
// held per thread. Empty when the tool fails (no pipe, not startable, non-zero exit status).
const char* status_section(const char* section, int32_t max_age);
// Value of the first line of text beginning with key (plain prefix comparison), behind that line's
// first ": "; "N/A" when there is no such line, no ": ", or the value is empty or 128 characters or more.
const char* status_find(const char* text, const char* key);
// status_find(status_section(section, 1), key).
const char* status_get(const char* section, const char* key);
// "Serial Number" of "sys" and "Model" of "module", cut to 31 characters.
const char* status_serial_number();
const char* status_module_model();

// A number and the character right behind it; negated when that character is letter, 0 when no number.
float parse_coordinate(const char* text, char letter);

struct gnss_fix {
    int32_t fix_type;  // 0 none reported, 1 no fix, 2 2D fix, 3 3D fix
    double latitude;   // degrees, south negative
    double longitude;  // degrees, west negative
};

// Non-zero when the router has a GNSS receiver.
int gnss_present();
// Position and fix from the status tool ("geoloc", then "gnss"), or from the GNSS statistics file when
// "geoloc" gives no output. 0 on success, -1 on failure (a bad time fails with the fields filled).
int gnss_read(gnss_fix* fix);
// gnss_read for the position point a (0 latitude, 1 longitude). A longitude read right after a latitude
// read of the same thread takes that read's result, so that both come from one fix and the status tool
// runs once for the pair.
int gnss_read_position(int32_t a, gnss_fix* fix);
// The parsers behind gnss_read. Position from a "geoloc" text: -1 when its latitude is "N/A".
int gnss_parse_geoloc(const char* geoloc, gnss_fix* fix);
// Time check and fix type from a "gnss" text: -1 when the time does not parse.
int gnss_parse_gnss(const char* gnss, gnss_fix* fix);
// Everything from a statistics file's text: -1 when its latitude is "N/A" or its time does not parse.
int gnss_parse_stats(const char* text, gnss_fix* fix);
// gnss_parse_stats of a statistics file's first 1024 bytes: its result, or -2 when the file cannot be
// read or is empty.
int gnss_read_file(const char* path, gnss_fix* fix);
// Position point value (sources.cpp): latitude (a = 0) or longitude (a = 1) in millionths of a degree,
// truncated; online only with a 2D or 3D fix and a finite value within 32 bits. fix is null when
// gnss_read failed.
int32_t gnss_position_value(const gnss_fix* fix, int32_t a, uint8_t* flags);

// ---- Clocks (clock.cpp) ----

// The texts of the clock setting for DNP3 time t (ms; the milliseconds dropped), both of UTC: the
// date program's argument "MMDDhhmmYYYY.SS" and the log's "YYYY-MM-DD hh:mm:ss UTC".
struct dev_time_texts {
    char date_arg[20];
    char readable[32];
};
// 0; -1 when t cannot be converted to a calendar time, -2 when it cannot be formatted.
int dev_time_text(int64_t t, dev_time_texts* out);
// Sets the system clock (/bin/date -u) and then the hardware clock (/sbin/hwclock -w -u) to t (ms).
// Failures are only logged.
void dev_set_time(int64_t t);
