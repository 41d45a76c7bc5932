#pragma once
// IDeviceOPCUA is declared with the other device interfaces.
#include "machines/IDevice.h"
