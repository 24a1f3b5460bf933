#include <gtest/gtest.h>

#include "device/device.h"

namespace {

// Without the router's platform (no /dev/gpio, no io tool) every line is absent and every request fails;
// the simulator covers the platform itself.
TEST(GpioWithoutPlatform, LinesAbsentAndRequestsFail) {
    if (file_exists("/dev/gpio") || file_exists("/usr/bin/io")) GTEST_SKIP() << "host has a GPIO platform";
    EXPECT_EQ(gpio_has_bin0(), 0);
    EXPECT_EQ(gpio_lines[GPIO_BIN0].state.load(), GPIO_UNSUPPORTED);
    EXPECT_EQ(gpio_get_bin0(), 0);
    EXPECT_EQ(um_gpio_get_out1(), -1);  // first use probes: an io tool that cannot start prints nothing
    EXPECT_EQ(gpio_lines[GPIO_OUT1].state.load(), GPIO_UNSUPPORTED);
    EXPECT_EQ(um_gpio_get_out1(), 0);
    EXPECT_EQ(um_gpio_set_out1(1), -1);  // nothing driven
    EXPECT_EQ(um_gpio_set_out0(1), -1);  // unknown line, probed first
    EXPECT_EQ(gpio_get_temperature(), -1);
    EXPECT_EQ(gpio_get_value18(), -1);
    EXPECT_EQ(gpio_port_kind(0), 15);
    EXPECT_EQ(gpio_port_kind(1), 15);
}

}  // namespace
