#pragma once

// For headers that only hold or pass the relay client: the client itself is in RelayClient.h.

#include <memory>

class RelayClient;

using RelayClientPtr = std::shared_ptr<RelayClient>;
