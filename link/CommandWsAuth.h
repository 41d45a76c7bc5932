#pragma once
// The gateway's authentication request, sent on every new connection.
#include <cstdint>
#include <string>
#include <vector>

#include "link/CommandWsBase.h"

namespace vexo {

class CommandWsAuth : public CommandWsBase {
public:
    CommandWsAuth();
    // Composes "AUTH SN;E;R;B;es;4.1.1;" (empty fields take those defaults).
    CommandWsAuth(const std::string& serialNumber, const std::string& field2 = "",
                  const std::string& field3 = "", const std::string& field4 = "",
                  const std::string& field5 = "");
    std::vector<std::string> getArguments() override;
    // Received "AUTH;serial;f2;f3;f4;f5": takes only the fields that exist.
    bool ParseData(const std::vector<std::string>& fields, std::size_t count) override;
    std::string getMessage() const { return message_; }
    std::string getSerialNumber() const { return serial_; }
    std::string getField(int k) const;  // k = 2..5

private:
    void setObject();
    std::string message_;
    std::string serial_;
    std::string fields_[4];
};

}  // namespace vexo
