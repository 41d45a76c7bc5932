#pragma once
// The smallest settings file a program started by a process test runs with: no
// pauses, no production thread, a server link to a loopback port nobody listens on,
// the given log level and queues section content.
#include <string>

namespace vexo::test {

inline std::string minimalSettings(const std::string& logLevel, const std::string& queues) {
    return R"(<?xml version="1.0"?>
<settings>
	<system/>
	<configuration>
		<config type="LOG_LEVEL">)" + logLevel + R"(</config>
		<config type="INIT_SLEEP">0</config>
		<config type="LOOP_SLEEP">10</config>
		<config type="PRODUCTION_ACTIVE">0</config>
	</configuration>
	<devices>
		<device type="WebSocketClientDevice" id="001" alias="SERVER">
			<conn><config type="IP">ws://127.0.0.1:1/</config></conn>
		</device>
	</devices>
	<queues>
		)" + queues + R"(
	</queues>
	<memory/>
	<expressions/>
	<maintenances/>
</settings>
)";
}

}  // namespace vexo::test
