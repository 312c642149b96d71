#pragma once
// The single-instance rule of Dispatra's start: the platform's instance channel.
#include "common/platform/uInstanceChannel.h"

namespace kastrel::client {

using kastrel::ForwardToRunningInstance;
using kastrel::INSTANCE_LOCK_NAME;
using kastrel::InstanceSocketPath;
using kastrel::TInstanceLock;
using kastrel::TInstanceServer;

} // namespace kastrel::client
