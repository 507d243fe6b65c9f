// Every message type of the protocol, by name.
#pragma once

#include <string_view>
#include <vector>

#include "uProtoBuf.h"

namespace proto {

// All message types, envelopes first.
const std::vector<const TMessageInfo*>& AllMessageTypes();

// By class name with its leading T ("TZXReport") or package-qualified
// ("proto.report.TTax"); nullptr when unknown or when the short name is shared by two
// packages (TTax, TPayment, TItem) and so must be qualified.
const TMessageInfo* FindMessageType(std::string_view name);

}  // namespace proto
