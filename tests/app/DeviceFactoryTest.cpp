// The factory hands a device entry's keys to the connector its type names.
#include <gtest/gtest.h>

#include "app/Settings.h"
#include "machines/ModBusDevice.h"

using namespace vexo;

// PORT and SLOT go in as text and are expected back as the numbers 1502 and 4. The cast gives null
// when the factory builds another connector type, so the assertion has to come before the first
// use of device.
TEST(DeviceFactory, ConnectorIsCreatedByTypeNameWithItsOwnKeys) {
    DeviceConfig c;
    c.type = "ModBusDevice";
    c.id = "040";
    c.settings.add("IP", "127.0.0.1");
    c.settings.add("PORT", "1502");
    c.settings.add("SLOT", "4");
    c.settings.add("USERNAME", "ignored");
    auto device = std::dynamic_pointer_cast<ModBusDevice>(Settings::makeDevice(c));
    ASSERT_TRUE(device);
    EXPECT_EQ(device->getId(), "040");
    EXPECT_EQ(device->params().ip, "127.0.0.1");
    EXPECT_EQ(device->params().port, 1502);
    EXPECT_EQ(device->params().slot, 4);
    EXPECT_TRUE(device->hasOwnThread());
}
