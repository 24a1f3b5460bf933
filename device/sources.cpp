// The readings behind the sixteen points and the tests whether this router has them.
#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/sysinfo.h>

#include "device/device.h"

namespace {

// The longest path built for the kernel's directory is 50 characters: 14 for "/sys/class/net", a
// slash, a 15-character name and 20 for "/statistics/rx_bytes". A longer net_dir that overflows is
// refused by the length check.
constexpr int32_t PATH_CAP = 128;
constexpr int32_t IFNAME_MAX = 15;  // the kernel's longest interface name

// Leading signed decimal integer (blanks and a sign accepted), clamped to 32 bits; *converted tells
// whether any digit was taken.
int32_t leading_int32(const char* text, bool* converted) {
    char* end;
    long v = strtol(text, &end, 10);
    *converted = end != text;
    // Where long is 32 bits wide, strtol has already saturated at these same limits and neither
    // test fires.
    if (v > INT32_MAX) return INT32_MAX;
    if (v < INT32_MIN) return INT32_MIN;
    return static_cast<int32_t>(v);
}

// An interface name that can only name a directory directly under the net directory.
bool usable_ifname(const char* name) {
    size_t len = strlen(name);
    return strcmp(name, "N/A") != 0 && len > 0 && len <= IFNAME_MAX && strchr(name, '/') == nullptr &&
           strcmp(name, ".") != 0 && strcmp(name, "..") != 0;
}

// A line reading as a binary point: offline (0) when the device request failed.
int32_t binary_reading(int32_t v, uint8_t* flags) {
    *flags = v >= 0 ? 1 : 0;
    // Only the low byte is kept, so a reading of 0x101 gives 1. A line that reads 0 is still
    // online, since the flag depends on the sign alone.
    return v >= 0 ? v & 0xFF : 0;
}

int hw_always() { return 1; }
int hw_has_module() { return strcmp(status_module_model(), "N/A") != 0 ? 1 : 0; }
// A failed request reads -1, so it counts as absent just as a reading of 0 does.
int hw_has_temperature() { return gpio_get_temperature() > 0 ? 1 : 0; }
int hw_has_value18() { return gpio_get_value18() > 0 ? 1 : 0; }

}  // namespace

hw_presence_fn hw_has_bin_functions[NUM_BIN] = {gpio_has_bin0, gpio_has_bin1, gpio_has_bin2, gpio_has_bin3};
hw_presence_fn hw_has_bout_functions[NUM_BOUT] = {gpio_has_out0, gpio_has_out1};
hw_presence_fn hw_has_analog_functions[NUM_ANALOG] = {hw_has_value18, hw_has_temperature, hw_has_module,
                                                      gnss_present, gnss_present};
hw_presence_fn hw_has_counter_functions[NUM_COUNTER] = {hw_always, hw_always, hw_has_module, hw_always,
                                                        hw_always};
const hw_presence device_presence = {hw_has_bin_functions, hw_has_bout_functions, hw_has_analog_functions,
                                     hw_has_counter_functions};

int32_t src_bin_input(int32_t a, uint8_t* flags) {
    return binary_reading(a == 0   ? gpio_get_bin0()
                          : a == 1 ? gpio_get_bin1()
                          : a == 2 ? gpio_get_bin2()
                                   : gpio_get_bin3(),
                          flags);
}

int32_t src_bin_output_get(int32_t a, uint8_t* flags) {
    return binary_reading(a == 0 ? um_gpio_get_out0() : um_gpio_get_out1(), flags);
}

int32_t src_bin_output_set(int32_t a, int32_t state) {
    return a == 0 ? um_gpio_set_out0(state) : um_gpio_set_out1(state);
}

// A failed device request reads -1, so the temperature then shows -274.
int32_t src_gpio_analog(int32_t a, uint8_t* flags) {
    *flags = 1;
    // The temperature is shifted by 273, so a reading of 298 shows as 25; the other value passes
    // through unchanged, and its failed request shows as -1.
    return a == 0 ? gpio_get_value18() : gpio_get_temperature() - 273;
}

int32_t src_signal_strength(int32_t, uint8_t* flags) {
    return parse_signal_strength(status_get("mobile", "Signal Strength"), flags);
}

int32_t src_gnss_position(int32_t a, uint8_t* flags) {
    gnss_fix fix = {};
    bool ok = a <= 1 && gnss_read_position(a, &fix) == 0;
    return gnss_position_value(ok ? &fix : nullptr, a, flags);
}

int32_t src_wan_bytes(int32_t a, uint8_t* flags) {
    // Both directions ask for the same section with a maximum age of one second, so polls close
    // together can share one run of the tool.
    return wan_bytes_read(status_section("bard", 1), "/sys/class/net", a, flags);
}

int32_t src_wan_uptime(int32_t, uint8_t* flags) {
    return parse_wan_uptime(status_get("mwan", "Uptime"), flags);
}

// A router's serial number does not change: once it has given a number, that number is kept and the
// status tool is not run for it again (a child process a second for nothing). Until then, every
// refresh asks again. The refresh worker is the only caller.
int32_t src_serial_number(int32_t, uint8_t* flags) {
    static int32_t known = 0;
    if (known == 0) known = parse_serial_number(status_serial_number(), flags);
    *flags = known != 0 ? 1 : 0;
    return known;
}

int32_t src_uptime(int32_t, uint8_t* flags) {
    struct sysinfo info;
    if (sysinfo(&info) != 0) {
        *flags = 0;
        return 0;
    }
    *flags = 1;
    // Counted in seconds, unlike the WAN uptime, which parse_wan_uptime gives in minutes.
    return static_cast<int32_t>(info.uptime);
}

// Text after the number is ignored: "-71 dBm" gives -71. The "N/A" of a failed lookup has no
// digits and reads as offline.
int32_t parse_signal_strength(const char* text, uint8_t* flags) {
    bool converted;
    int32_t v = leading_int32(text, &converted);
    *flags = converted ? 1 : 0;
    return converted ? v : 0;
}

// Takes three blank-separated numbers weighted as days, hours and minutes and returns minutes: "1
// 2 30" gives 1440 + 120 + 30 = 1590. Anything but blanks between the numbers makes the point
// offline.
int32_t parse_wan_uptime(const char* text, uint8_t* flags) {
    uint32_t n[3];
    const char* p = text;
    for (uint32_t& v : n) {
        while (isspace(static_cast<unsigned char>(*p))) p++;
        // strtoull would accept a sign and turn "-1" into a huge value, so a digit is required
        // first.
        if (!isdigit(static_cast<unsigned char>(*p))) {
            *flags = 0;
            return 0;
        }
        char* end;
        // Saturated, so that a huge field reads the same on 32- and 64-bit routers.
        const unsigned long long field = strtoull(p, &end, 10);
        v = field > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(field);
        p = end;
    }
    *flags = 1;
    // The sum is unsigned so that saturated fields wrap instead of overflowing a signed type.
    return static_cast<int32_t>(n[0] * 1440u + n[1] * 60u + n[2]);
}

int32_t parse_serial_number(const char* text, uint8_t* flags) {
    bool converted;
    // The first seven characters are skipped unchecked, so "ABCDEFG0123" gives 123. The length
    // test keeps text + 7 inside the string; shorter texts, "N/A" included, give 0, which is
    // reported as offline.
    int32_t v = strlen(text) > 7 ? leading_int32(text + 7, &converted) : 0;
    *flags = v != 0 ? 1 : 0;
    return v;
}

int32_t gnss_position_value(const gnss_fix* fix, int32_t a, uint8_t* flags) {
    *flags = 0;
    // Fix types 2 and 3 are the 2D and 3D fixes; the zeroed record and type 1, no fix, are refused
    // here.
    if (fix == nullptr || a < 0 || a > 1 || (fix->fix_type != 2 && fix->fix_type != 3)) return 0;
    double v = (a == 0 ? fix->latitude : fix->longitude) * 1000000.0;
    // Also refuses NaN and infinities, which compare false.
    if (!(v > -2147483649.0 && v < 2147483648.0)) return 0;
    *flags = 1;
    // Millionths of a degree, so 48.5 becomes 48500000. The cast drops the fraction, which is why
    // the bounds above lie one unit outside the 32-bit range.
    return static_cast<int32_t>(v);
}

int32_t wan_bytes_read(const char* bard_text, const char* net_dir, int32_t a, uint8_t* flags) {
    *flags = 0;
    static const char* const keys[] = {"WAN IP Interface", "WAN IPv6 Interface", "IP", "IPv6"};
    char path[PATH_CAP];
    bool have_path = false;
    for (const char* key : keys) {
        const char* name = status_find(bard_text, key);
        if (!usable_ifname(name)) continue;
        int n = snprintf(path, sizeof path, "%s/%s/statistics/%cx_bytes", net_dir, name, a == 0 ? 'r' : 't');
        have_path = n > 0 && n < PATH_CAP;
        break;
    }
    if (!have_path) return 0;

    // Read without a stream, whose buffer would come from the heap once a second. Of the first line, at
    // most 18 characters count: up to 10^18, far within 64 bits. A missing file reads as empty.
    char line[19];
    read_file_start(path, line, sizeof line);
    const char* p = line;
    const char* const end = line + strcspn(line, "\n");
    while (p < end && isspace(static_cast<unsigned char>(*p))) p++;
    uint64_t count = 0;
    bool converted = false;
    for (; p < end && isdigit(static_cast<unsigned char>(*p)); p++) {
        count = count * 10 + static_cast<uint64_t>(*p - '0');
        converted = true;
    }
    // The kernel counts in 64 bits; the point is a 32-bit counter that wraps.
    *flags = converted ? 1 : 0;
    return static_cast<int32_t>(static_cast<uint32_t>(count));
}
