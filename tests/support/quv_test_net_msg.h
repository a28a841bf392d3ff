// "net" lists in control messages for the virtual-IP tests: requests built
// from records, replies read back from the rendered JSON.
#pragma once

#include <string>
#include <vector>

#include "quv_common_define.h"

namespace quvtest {

QuvNetInfo NetEntry(const std::string& mac, const std::string& ip, const std::string& mask,
                    const std::string& gateway, uint32_t expected_status);

// Request text of the given control code (type 4) with the list as "net".
std::string NetRequest(int control_code, const std::vector<QuvNetInfo>& list);

// The reply's "net" as the server would read it; `is_null` tells a null
// "net" from an empty array. False when the reply is not JSON.
bool ReplyNet(const std::string& reply, std::vector<QuvNetInfo>& list, bool& is_null);

}  // namespace quvtest
