#pragma once
// IDeviceTCP is declared with the other device interfaces.
#include "machines/IDevice.h"
